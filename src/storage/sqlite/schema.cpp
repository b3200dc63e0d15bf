/*
 * Brings an opened SQLite file to the current schema through CREATE sections, column additions and
 * data migrations. The base tables and their added columns come first, and the rest runs in a
 * single transaction that is rolled back on any failure. The order of the steps matters, since the
 * migrations read tables that earlier sections create.
 */
#include "storage/sqlite/schema.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/sqlite/schema_migrations.hpp"
#include "storage/sqlite/schema_tables.hpp"

namespace tarnel::storage::sqlite {
namespace {

// Columns that later versions added to tables older files already have.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};
constexpr AddedColumn kFirstTableColumns[] = {
    {"users", "org_id", "TEXT NOT NULL DEFAULT 'local'"},
    {"projects", "org_id", "TEXT NOT NULL DEFAULT 'local'"},
    {"runs", "agent_id", "TEXT"},
};
constexpr AddedColumn kLlmCallColumns[] = {
    {"llm_calls", "input_size", "INTEGER"},
    {"llm_calls", "output_size", "INTEGER"},
};

// Opens no transaction of its own; both callers already hold the write lock when they get here.
void add_missing_columns(Connection& connection, const AddedColumn* begin, const AddedColumn* end) {
  for (const AddedColumn* added = begin; added != end; ++added) {
    if (!table_has_column(connection, added->table, added->column)) {
      connection.execute(std::string("ALTER TABLE ") + added->table + " ADD COLUMN " + added->column + " " +
                         added->definition);
    }
  }
}

// Another process opening the same older file may be adding the same columns:
// each is checked again once this connection holds the write lock, so the
// second pass finds it there instead of failing on a duplicate column.
void add_missing_columns_under_write_lock(Connection& connection, const AddedColumn* begin, const AddedColumn* end) {
  // Checked first without a lock, so opening a file that already has the columns does not wait for
  // a writer at this step.
  const bool any_missing = std::any_of(
      begin, end, [&](const AddedColumn& added) { return !table_has_column(connection, added.table, added.column); });
  if (!any_missing) return;
  connection.begin_immediate();
  try {
    add_missing_columns(connection, begin, end);
    connection.commit();
  } catch (...) {
    connection.rollback();
    throw;
  }
}

}  // namespace

void init_db(Connection& connection) {
  for (const char* name : {"users", "projects", "runs"}) connection.execute_script(schema_sql::section(name));
  add_missing_columns_under_write_lock(connection, std::begin(kFirstTableColumns), std::end(kFirstTableColumns));

  connection.begin_immediate();
  try {
    connection.execute_script(schema_sql::section("orgs"));
    // OR IGNORE keeps an organisation row that is already there, including a changed name.
    connection.execute("INSERT OR IGNORE INTO orgs (org_id, name) VALUES (?, ?)",
                       {DEFAULT_LOCAL_ORG_ID, DEFAULT_LOCAL_ORG_NAME});
    for (const char* name : {"project_members", "project_agents", "run_count_triggers", "metric_and_tag_tables", "llm_calls"}) {
      connection.execute_script(schema_sql::section(name));
    }
    // Creating a table only when missing does not extend an existing one, so older files get these
    // columns separately.
    add_missing_columns(connection, std::begin(kLlmCallColumns), std::end(kLlmCallColumns));
    for (const char* name : {"annotation_and_prior_link_tables", "prior_records", "prior_folders", "prior_embeddings"}) {
      connection.execute_script(schema_sql::section(name));
    }
    // The backfill reads and fills the priors tables, so they must have their current form first.
    // Indexes come last because dropping the old tables also drops the indexes attached to them.
    rebuild_user_scoped_priors_tables(connection);
    backfill_prior_folders(connection);
    connection.execute_script(schema_sql::section("indexes"));
    connection.commit();
  } catch (...) {
    connection.rollback();
    throw;
  }
}

}  // namespace tarnel::storage::sqlite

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

void add_missing_columns(Connection& connection, const AddedColumn* begin, const AddedColumn* end) {
  for (const AddedColumn* added = begin; added != end; ++added) {
    if (!table_has_column(connection, added->table, added->column)) {
      connection.execute(std::string("ALTER TABLE ") + added->table + " ADD COLUMN " + added->column + " " +
                         added->definition);
    }
  }
}

}  // namespace

void init_db(Connection& connection) {
  connection.execute(schema_sql::create_users());
  connection.execute(schema_sql::CREATE_PROJECTS);
  connection.execute(schema_sql::CREATE_RUNS);
  add_missing_columns(connection, std::begin(kFirstTableColumns), std::end(kFirstTableColumns));

  connection.begin_immediate();
  try {
    connection.execute(schema_sql::CREATE_ORGS);
    connection.execute("INSERT OR IGNORE INTO orgs (org_id, name) VALUES (?, ?)",
                       {DEFAULT_LOCAL_ORG_ID, DEFAULT_LOCAL_ORG_NAME});
    connection.execute(schema_sql::CREATE_PROJECT_MEMBERS);
    connection.execute(schema_sql::CREATE_PROJECT_AGENTS);
    connection.execute_script(schema_sql::CREATE_RUN_COUNT_TRIGGERS);
    connection.execute_script(schema_sql::CREATE_METRIC_AND_TAG_TABLES);
    connection.execute(schema_sql::CREATE_LLM_CALLS);
    add_missing_columns(connection, std::begin(kLlmCallColumns), std::end(kLlmCallColumns));
    connection.execute_script(schema_sql::CREATE_ANNOTATION_AND_PRIOR_LINK_TABLES);
    connection.execute(schema_sql::CREATE_PRIOR_RECORDS);
    connection.execute(schema_sql::CREATE_PRIOR_FOLDERS);
    connection.execute(schema_sql::CREATE_PRIOR_EMBEDDINGS);
    rebuild_user_scoped_priors_tables(connection);
    backfill_prior_folders(connection);
    connection.execute_script(schema_sql::CREATE_INDEXES);
    connection.commit();
  } catch (...) {
    connection.rollback();
    throw;
  }
}

}  // namespace tarnel::storage::sqlite

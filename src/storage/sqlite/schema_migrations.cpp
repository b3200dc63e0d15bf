/*
 * Moves the priors tables from their user-scoped form to the current one and fills in folder rows
 * that stored paths imply. The rebuild renames the old tables aside, creates new ones, copies the
 * rows with whatever columns the old file has, and then drops the old tables. Several old rows may
 * fall on one new key, so the order of the copying SELECT decides which one stays. The caller
 * provides the transaction around both migrations.
 */
#include "storage/sqlite/schema_migrations.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/prior_folder_paths.hpp"
#include "storage/sqlite/schema_tables.hpp"

namespace tarnel::storage::sqlite {
namespace {

// Both members are spliced into SQL text as they stand, so a text fallback carries its own SQL
// quotes.
struct CopiedColumn {
  const char* name;
  const char* fallback;  // SQL used when the old table lacks the column
};

// The user_id column is left out on purpose of the copy: it is what the rebuild removes. A column
// missing from this list would lose its old values.
constexpr CopiedColumn kPriorRecordColumns[] = {
    {"prior_id", "NULL"},        {"project_id", "NULL"},      {"title", "''"},
    {"summary", "''"},           {"content", "''"},           {"path", "''"},
    {"prior_status", "'active'"}, {"run_id", "NULL"},         {"when_to_use", "''"},
    {"aliases_json", "'[]'"},    {"keywords_json", "'[]'"},   {"validation_metadata_json", "NULL"},
    {"created_at", "datetime('now')"}, {"updated_at", "datetime('now')"},
};

constexpr CopiedColumn kPriorEmbeddingColumns[] = {
    {"prior_id", "NULL"},          {"project_id", "NULL"}, {"embedding_cache_key", "NULL"},
    {"embedding_source_hash", "NULL"}, {"embedding", "NULL"}, {"updated_at", "datetime('now')"},
};

// "a, b, c" and "a, b, fallback" for the columns of `columns` as the old table has them.
template <std::size_t N>
std::pair<std::string, std::string> column_lists(Connection& connection, const std::string& old_table,
                                                 const CopiedColumn (&columns)[N]) {
  // Both lists grow in the same step, so each source stays opposite its target. If the old table
  // lacks `summary`, the targets read "title, summary" and the sources "title, ''".
  std::string targets;
  std::string sources;
  for (const CopiedColumn& column : columns) {
    if (!targets.empty()) {
      targets += ", ";
      sources += ", ";
    }
    targets += column.name;
    sources += table_has_column(connection, old_table, column.name) ? column.name : column.fallback;
  }
  return {targets, sources};
}

// COALESCE over those of `candidates` that the table has, then ''.
std::string order_time(Connection& connection, const std::string& table, std::initializer_list<const char*> candidates) {
  // With only updated_at present, the result is "COALESCE(updated_at, '')". The empty text sorts
  // before any other, so rows without a time are copied first and lose to dated ones.
  std::string expression = "COALESCE(";
  for (const char* column : candidates) {
    if (table_has_column(connection, table, column)) expression += std::string(column) + ", ";
  }
  return expression + "'')";
}

}  // namespace

bool table_exists(Connection& connection, const std::string& table) {
  return connection.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).has_value();
}

bool table_has_column(Connection& connection, const std::string& table, const std::string& column) {
  return connection.query_one("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {table, column}).has_value();
}

void rebuild_user_scoped_priors_tables(Connection& connection) {
  // A user_id column in prior_records alone decides whether there is work. The rebuilt table has
  // none, so the next pass returns here.
  if (!table_exists(connection, "prior_records") || !table_has_column(connection, "prior_records", "user_id")) return;
  const bool folders = table_exists(connection, "prior_folders") && table_has_column(connection, "prior_folders", "user_id");
  const bool embeddings =
      table_exists(connection, "prior_embeddings") && table_has_column(connection, "prior_embeddings", "user_id");

  // Renaming must not rewrite the references other tables declare: the new
  // tables take the old names back at once.
  connection.execute("PRAGMA legacy_alter_table=ON");
  // Moved aside to free the names: the CREATE sections leave a table alone while one of that name
  // exists.
  if (embeddings) connection.execute("ALTER TABLE prior_embeddings RENAME TO prior_embeddings_user_scoped_old");
  if (folders) connection.execute("ALTER TABLE prior_folders RENAME TO prior_folders_user_scoped_old");
  connection.execute("ALTER TABLE prior_records RENAME TO prior_records_user_scoped_old");
  connection.execute("PRAGMA legacy_alter_table=OFF");

  // The schema pass has run these sections before, but found the old tables in place. Only now do
  // they create the current form.
  connection.execute_script(schema_sql::section("prior_records"));
  if (folders) connection.execute_script(schema_sql::section("prior_folders"));
  if (embeddings) connection.execute_script(schema_sql::section("prior_embeddings"));

  {
    const std::string old_table = "prior_records_user_scoped_old";
    const auto [targets, sources] = column_lists(connection, old_table, kPriorRecordColumns);
    // Rows go in from oldest to newest and each replaces an earlier one with the same key. Of
    // copies updated at 10:00 and 11:00, the second is inserted last and stays. Ids break ties,
    // which keeps the order of keys stable.
    connection.execute("INSERT OR REPLACE INTO prior_records (" + targets + ") SELECT " + sources + " FROM " +
                       old_table + " ORDER BY " + order_time(connection, old_table, {"updated_at", "created_at"}) +
                       ", prior_id, project_id");
  }
  if (folders) {
    // The aggregate works on the groups formed below, one per project and path, and so picks the
    // earliest time among the users' copies.
    const std::string created = table_has_column(connection, "prior_folders_user_scoped_old", "created_at")
                                    ? "MIN(created_at)"
                                    : "datetime('now')";
    connection.execute("INSERT OR IGNORE INTO prior_folders (project_id, path, created_at) SELECT project_id, path, " +
                       created + " FROM prior_folders_user_scoped_old GROUP BY project_id, path");
  }
  if (embeddings) {
    const std::string old_table = "prior_embeddings_user_scoped_old";
    const auto [targets, sources] = column_lists(connection, old_table, kPriorEmbeddingColumns);
    // The EXISTS test looks at the new prior_records, so that table must be filled before this
    // step. Otherwise every embedding would count as orphaned and be dropped.
    connection.execute("INSERT OR REPLACE INTO prior_embeddings (" + targets + ") SELECT " + sources + " FROM " +
                       old_table +
                       " AS old WHERE EXISTS (SELECT 1 FROM prior_records AS p WHERE p.prior_id = old.prior_id"
                       " AND p.project_id = old.project_id) ORDER BY " +
                       order_time(connection, old_table, {"updated_at"}) + ", prior_id, project_id");
  }

  // The old tables can go only now, since each copy above read from them.
  if (embeddings) connection.execute("DROP TABLE prior_embeddings_user_scoped_old");
  if (folders) connection.execute("DROP TABLE prior_folders_user_scoped_old");
  connection.execute("DROP TABLE prior_records_user_scoped_old");
}

void backfill_prior_folders(Connection& connection) {
  // UNION also removes duplicates, so a folder shared by many priors of a project is expanded
  // once.
  const auto rows = connection.query_all(
      "SELECT project_id, path FROM prior_records UNION SELECT project_id, path FROM prior_folders");
  // Collects everything before the first insert, and merges ancestors that several paths have in
  // common.
  std::set<std::pair<std::string, std::string>> wanted;
  for (const auto& row : rows) {
    // A NULL in either column cannot be read as text and names no folder, so such rows are passed
    // over.
    if (!row["project_id"].is_string() || !row["path"].is_string()) continue;
    const std::string project_id = row["project_id"].get<std::string>();
    for (auto& folder : prior_paths::folder_ancestors(row["path"].get<std::string>())) {
      wanted.emplace(project_id, std::move(folder));
    }
  }
  for (const auto& [project_id, path] : wanted) {
    // An existing folder row is left untouched, including its creation time; a new one gets the
    // column default.
    connection.execute("INSERT OR IGNORE INTO prior_folders (project_id, path) VALUES (?, ?)", {project_id, path});
  }
}

}  // namespace tarnel::storage::sqlite

/*
 * Stores prior records and their folders in two tables and handles paths as plain text prefixes.
 * Reading, removing and moving a subtree share one condition that compares a path's leading
 * characters, so wildcard characters have no special meaning. Records and folders are changed by
 * separate calls, each with its own commit; moving or deleting a folder together with its records
 * takes one call for each table.
 */
#include "common/prior_folder_paths.hpp"
#include "storage/errors.hpp"
#include "storage/sqlite/priors.hpp"

namespace tarnel::storage::sqlite::priors {

namespace {

// Used by the SELECTs and the INSERT alike. The order must match the 14 placeholders and the
// values bound in the save; a new column has to be added in all of these and in the conflict
// update.
constexpr const char* kRecordColumns =
    "prior_id, project_id, title, summary, content, path, prior_status, run_id, when_to_use, aliases_json, "
    "keywords_json, validation_metadata_json, created_at, updated_at";

// Rows of the project whose path is `path` or lies below it (exact, case-sensitive).
constexpr const char* kAtOrBelow = "project_id = ? AND substr(path, 1, length(?)) = ?";

// A missing key and a JSON null are treated the same: SQL NULL for a nullable column, an exception
// for the others. Empty text is accepted.
SqlValue record_text(const json::Value& record, const char* key, bool nullable) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) {
    if (nullable) return nullptr;
    throw std::invalid_argument(std::string("Prior record needs ") + key + ".");
  }
  if (!it->is_string()) throw std::invalid_argument(std::string("Prior record ") + key + " must be text.");
  return it->get<std::string>();
}

// The fallback is stored as given, so it must already be JSON text. Any other value is serialized
// whatever its kind.
std::string json_column(const json::Value& record, const char* key, const char* fallback) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  return json::dumps(*it, json::form_unicode());
}

}  // namespace

// Inserts the record or overwrites the one with the same prior and project id. A null created_at
// keeps the stored creation time, while updated_at is replaced even by null. The arguments are
// built before the pool is called, so a bad field throws without borrowing a connection.
void save_prior_record_query(ConnectionPool& pool, const json::Value& record) {
  const auto path = record.find("path");
  if (path == record.end() || !path->is_string() ||
      !prior_paths::is_canonical_prior_path(path->get_ref<const std::string&>())) {
    throw std::invalid_argument(
        "Invalid prior path for database write: paths must be canonical before they reach the database layer. "
        "Normalize and validate paths at the API boundary or sanitize LLM-generated paths at the LLM boundary.");
  }
  // Missing metadata becomes SQL NULL, unlike aliases and keywords, which become an empty JSON
  // list.
  const auto metadata = record.find("validation_metadata");
  pool.execute(std::string("INSERT INTO prior_records (") + kRecordColumns +
                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (prior_id, project_id) DO UPDATE "
                   "SET title = excluded.title, summary = excluded.summary, content = excluded.content, "
                   "path = excluded.path, prior_status = excluded.prior_status, run_id = excluded.run_id, "
                   "when_to_use = excluded.when_to_use, aliases_json = excluded.aliases_json, "
                   "keywords_json = excluded.keywords_json, validation_metadata_json = "
                   "excluded.validation_metadata_json, created_at = COALESCE(excluded.created_at, "
                   "prior_records.created_at), updated_at = excluded.updated_at",
               {record_text(record, "prior_id", false), record_text(record, "project_id", false),
                record_text(record, "title", false), record_text(record, "summary", false),
                record_text(record, "content", false), record_text(record, "path", false),
                record_text(record, "prior_status", false), record_text(record, "run_id", true),
                record_text(record, "when_to_use", false), json_column(record, "aliases", "[]"),
                json_column(record, "keywords", "[]"),
                metadata == record.end() || metadata->is_null()
                    ? SqlValue(nullptr)
                    : SqlValue(json::dumps(*metadata, json::form_unicode())),
                record_text(record, "created_at", true), record_text(record, "updated_at", true)});
}

std::optional<Row> load_prior_record_query(ConnectionPool& pool, const std::string& prior_id,
                                           const std::string& project_id) {
  return pool.query_one(
      std::string("SELECT ") + kRecordColumns + " FROM prior_records WHERE prior_id = ? AND project_id = ?",
      {prior_id, project_id});
}

// Without recursion only records exactly at the path are returned, by title. With it the order
// starts with the path, which keeps the records of one folder together.
Rows find_prior_records_query(ConnectionPool& pool, const std::string& project_id, const std::string& path,
                              bool recursive) {
  const std::string select = std::string("SELECT ") + kRecordColumns + " FROM prior_records WHERE ";
  if (!recursive) {
    return pool.query_all(select + "project_id = ? AND path = ? ORDER BY title, prior_id", {project_id, path});
  }
  // The shared condition takes the project once and the path twice, in that order. An empty path
  // has length 0 and matches every record of the project.
  return pool.query_all(select + kAtOrBelow + " ORDER BY path, title, prior_id", {project_id, path, path});
}

bool remove_prior_record_query(ConnectionPool& pool, const std::string& prior_id, const std::string& project_id) {
  return pool.execute("DELETE FROM prior_records WHERE prior_id = ? AND project_id = ?", {prior_id, project_id}) > 0;
}

std::int64_t remove_prior_records_at_path_query(ConnectionPool& pool, const std::string& project_id,
                                                const std::string& path) {
  // As a prefix, the empty path would match the whole project, so this case deletes only the
  // records stored directly at the empty path.
  if (path.empty()) return pool.execute("DELETE FROM prior_records WHERE project_id = ? AND path = ''", {project_id});
  return pool.execute(std::string("DELETE FROM prior_records WHERE ") + kAtOrBelow, {project_id, path, path});
}

// Replaces the leading old path and keeps the rest. Moving "a/" to "b/" turns "a/c/" into "b/"
// plus the text from character 3, giving "b/c/". Returns the number of records moved; an error
// rolls back the whole move.
std::int64_t relocate_prior_records_query(ConnectionPool& pool, const std::string& project_id,
                                          const std::string& old_path, const std::string& new_path) {
  return pool.transaction([&](Connection& connection) {
    return static_cast<std::int64_t>(
        connection.execute(std::string("UPDATE prior_records SET path = ? || substr(path, length(?) + 1) WHERE ") +
                               kAtOrBelow,
                           {new_path, old_path, project_id, old_path, old_path}));
  });
}

void create_folder_query(ConnectionPool& pool, const std::string& project_id, const std::string& path) {
  // The insert is also the existence test: zero changed rows means the folder was already there. A
  // separate lookup first would let two callers both believe they created it.
  if (pool.execute("INSERT INTO prior_folders (project_id, path) VALUES (?, ?) ON CONFLICT DO NOTHING",
                   {project_id, path}) == 0) {
    throw AlreadyExistsError("Folder '" + path + "' already exists");
  }
}

// Existing and repeated paths are skipped without an error, and the whole list is committed
// together. Only the listed paths are added, so parent folders must be in the list too. An empty
// list returns without borrowing a connection.
void ensure_folder_paths_query(ConnectionPool& pool, const std::string& project_id, const TextList& paths) {
  if (paths.empty()) return;
  pool.transaction([&](Connection& connection) {
    for (const std::string& path : paths) {
      connection.execute("INSERT INTO prior_folders (project_id, path) VALUES (?, ?) ON CONFLICT DO NOTHING",
                         {project_id, path});
    }
  });
}

bool folder_exists_query(ConnectionPool& pool, const std::string& project_id, const std::string& path) {
  return pool.query_one("SELECT 1 FROM prior_folders WHERE project_id = ? AND path = ?", {project_id, path})
      .has_value();
}

void delete_folder_query(ConnectionPool& pool, const std::string& project_id, const std::string& path) {
  // Same exception as for records: an empty path removes its own row and not every folder of the
  // project.
  if (path.empty()) {
    pool.execute("DELETE FROM prior_folders WHERE project_id = ? AND path = ''", {project_id});
    return;
  }
  pool.execute(std::string("DELETE FROM prior_folders WHERE ") + kAtOrBelow, {project_id, path, path});
}

// Rewrites the prefix of the folder and everything below it in the same way as for records, but
// leaves the records' own paths alone.
void relocate_folders_query(ConnectionPool& pool, const std::string& project_id, const std::string& old_path,
                            const std::string& new_path) {
  pool.transaction([&](Connection& connection) {
    connection.execute(std::string("UPDATE prior_folders SET path = ? || substr(path, length(?) + 1) WHERE ") +
                           kAtOrBelow,
                       {new_path, old_path, project_id, old_path, old_path});
  });
}

// Returns folders at every depth below the parent, not just its direct children, and leaves out
// the parent itself. An empty parent gives every folder with a non-empty path. The query sets no
// order, so callers must not rely on one.
TextList list_folder_paths_query(ConnectionPool& pool, const std::string& project_id,
                                 const std::string& parent_path) {
  TextList paths;
  for (const Row& row : pool.query_all(std::string("SELECT path FROM prior_folders WHERE ") + kAtOrBelow +
                                           " AND path <> ?",
                                       {project_id, parent_path, parent_path, parent_path})) {
    paths.push_back(row["path"].get<std::string>());
  }
  return paths;
}

}  // namespace tarnel::storage::sqlite::priors

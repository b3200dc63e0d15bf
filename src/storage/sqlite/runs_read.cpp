/*
 * Reads runs one at a time by id, in batches of ids, and as lists or counts under project and user
 * conditions. Single reads pass a fixed statement to the pool, while the lists start from "WHERE
 * 1" and append Conditions text, so the SQL is valid with or without conditions. Values are bound
 * by position, so they are added in the order of their placeholders. The excluding list and its
 * count share one builder and therefore select the same runs.
 */
#include "storage/sqlite/run_sql.hpp"
#include "storage/sqlite/runs.hpp"
#include "storage/sqlite/sql_text.hpp"

namespace tarnel::storage::sqlite::runs {

using run_sql::Conditions;

std::optional<Row> get_run_trace_chat_history_query(ConnectionPool& pool, const std::string& run_id) {
  return pool.query_one("SELECT trace_chat_history FROM runs WHERE run_id = ?", {run_id});
}

std::optional<Row> get_run_scope_query(ConnectionPool& pool, const std::string& run_id) {
  return pool.query_one("SELECT project_id, user_id FROM runs WHERE run_id = ?", {run_id});
}

std::optional<Row> get_run_parent_query(ConnectionPool& pool, const std::string& run_id) {
  return pool.query_one("SELECT parent_run_id FROM runs WHERE run_id = ?", {run_id});
}

std::optional<Row> get_run_tag_context_query(ConnectionPool& pool, const std::string& run_id) {
  // Tag work needs just the run's project and user, so the scope row serves as it is.
  return get_run_scope_query(pool, run_id);
}

std::map<std::string, Row> get_run_scopes_query(ConnectionPool& pool, const Ids& run_ids) {
  Ids wanted;
  for (const auto& id : unique_in_order(run_ids)) {
    if (!id.empty()) wanted.push_back(id);
  }
  std::map<std::string, Row> scopes;
  // Returns before a connection is borrowed when no usable id is left.
  if (wanted.empty()) return scopes;
  PooledConnection handle = pool.get_conn();
  // SQLite limits the bound values of one statement, so long id lists are split. std::min ends the
  // last, shorter chunk at the end of the vector.
  for (std::size_t start = 0; start < wanted.size(); start += IN_LIST_CHUNK) {
    const Ids chunk(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                    wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), start + IN_LIST_CHUNK)));
    Params params;
    append_texts(params, chunk);
    for (auto& row : handle->query_all(
             "SELECT run_id, project_id, user_id FROM runs WHERE run_id IN (" + placeholders(chunk.size()) + ")",
             params)) {
      // The id is copied out before it is erased and the row moved; it becomes the map key and the
      // row keeps project_id and user_id. Ids without a stored run are absent from the result.
      const std::string run_id = row["run_id"].get<std::string>();
      row.erase("run_id");
      scopes.emplace(run_id, std::move(row));
    }
  }
  return scopes;
}

std::optional<Row> get_run_detail_query(ConnectionPool& pool, const std::string& run_id) {
  // Carries the project and both runtimes, which the metadata read leaves out; that one has the
  // parent run and the graph topology instead.
  return pool.query_one(
      "SELECT run_id, project_id, name, timestamp, runtime_seconds, active_runtime_seconds, custom_metrics, "
      "thumb_label, notes, log, session_input, session_input_summary, session_output, session_output_summary, "
      "code_version_json FROM runs WHERE run_id = ?",
      {run_id});
}

std::optional<Row> get_run_metadata_query(ConnectionPool& pool, const std::string& run_id) {
  return pool.query_one(
      "SELECT run_id, parent_run_id, name, timestamp, custom_metrics, thumb_label, notes, log, session_input, "
      "session_input_summary, session_output, session_output_summary, graph_topology, code_version_json "
      "FROM runs WHERE run_id = ?",
      {run_id});
}

std::optional<Row> get_run_graph_topology_query(ConnectionPool& pool, const std::string& run_id) {
  return pool.query_one("SELECT graph_topology FROM runs WHERE run_id = ?", {run_id});
}

// No runtime condition is applied, so runs still in progress are listed too.
std::vector<Row> get_finished_runs_query(ConnectionPool& pool, const OptionalText& project_id,
                                         const OptionalText& user_id) {
  Conditions where;
  where.project(project_id);
  where.user(user_id);
  // With both ids given the text reads "WHERE 1 AND r.project_id = ? AND r.user_id = ?". SQLite
  // treats NULL as smallest, so runs without a timestamp come last.
  return pool.query_all("SELECT r.run_id, r.timestamp FROM runs AS r WHERE 1" + where.sql + " ORDER BY r.timestamp DESC",
                        where.params);
}

namespace {

Conditions excluding(const Ids& run_ids, const OptionalText& project_id, const OptionalText& user_id) {
  Conditions where;
  // The exclusion has to be one list in one statement: split into chunks, each query would return
  // the runs excluded by the others.
  if (!run_ids.empty()) {
    where.add("r.run_id NOT IN (" + placeholders(run_ids.size()) + ")");
    append_texts(where.params, run_ids);
  }
  where.project(project_id);
  where.user(user_id);
  return where;
}

}  // namespace

std::vector<Row> get_runs_excluding_ids_query(ConnectionPool& pool, const Ids& run_ids, std::optional<long long> limit,
                                              long long offset, const OptionalText& project_id,
                                              const OptionalText& user_id) {
  Conditions where = excluding(run_ids, project_id, user_id);
  std::string sql = std::string("SELECT ") + run_sql::LIST_COLUMNS + " FROM runs AS r WHERE 1" + where.sql +
                    " ORDER BY r.timestamp DESC";
  // LIMIT stands last in the text, so its values are appended after the conditions'. Excluding a
  // and b in project p with limit 20 and offset 40 binds a, b, p, 20, 40.
  if (limit) {
    sql += " LIMIT ? OFFSET ?";
    where.params.emplace_back(*limit);
    where.params.emplace_back(offset);
  }
  return pool.query_all(sql, where.params);
}

long long get_run_count_excluding_ids_query(ConnectionPool& pool, const Ids& run_ids, const OptionalText& project_id,
                                            const OptionalText& user_id) {
  const Conditions where = excluding(run_ids, project_id, user_id);
  const auto row = pool.query_one("SELECT COUNT(*) AS total FROM runs AS r WHERE 1" + where.sql, where.params);
  // COUNT without GROUP BY yields exactly one row even when nothing matches, so the row is read
  // without a check.
  return (*row)["total"].get<long long>();
}

std::map<std::string, long long> get_all_project_run_counts_query(ConnectionPool& pool,
                                                                  const std::optional<Ids>& project_ids,
                                                                  const OptionalText& user_id) {
  std::map<std::string, long long> counts;
  // No list means all projects, but an empty list asks for none of them.
  if (project_ids && project_ids->empty()) return counts;
  std::string sql;
  Params params;
  // The two sources differ for projects without runs: counting a user's rows leaves such projects
  // out, while the projects table returns them with their stored run_count.
  if (run_sql::given(user_id)) {
    sql = "SELECT project_id, COUNT(*) AS run_count FROM runs WHERE user_id = ? AND project_id IS NOT NULL";
    params.emplace_back(*user_id);
  } else {
    sql = "SELECT project_id, run_count FROM projects WHERE 1";
  }
  if (project_ids) {
    sql += " AND project_id IN (" + placeholders(project_ids->size()) + ")";
    append_texts(params, *project_ids);
  }
  // GROUP BY has to follow the complete WHERE clause, so it waits until the project list has been
  // appended.
  if (run_sql::given(user_id)) sql += " GROUP BY project_id";
  for (const auto& row : pool.query_all(sql, params)) {
    // A NULL run_count is reported as 0.
    counts[row["project_id"].get<std::string>()] = row["run_count"].is_number() ? row["run_count"].get<long long>() : 0;
  }
  return counts;
}

std::vector<Row> get_distinct_code_versions_query(ConnectionPool& pool, const OptionalText& project_id,
                                                  const OptionalText& user_id) {
  Conditions where;
  where.project(project_id);
  where.user(user_id);
  // The commit expression contains no placeholders, so where.params is complete although the
  // expression is used twice. Runs whose code version is missing, unreadable or without a commit
  // give NULL and are filtered out.
  return pool.query_all(std::string("SELECT DISTINCT ") + run_sql::SHORT_COMMIT +
                            " AS code_version FROM runs AS r WHERE " + run_sql::SHORT_COMMIT + " IS NOT NULL" + where.sql +
                            " ORDER BY code_version DESC",
                        where.params);
}

// Dashes are removed from the stored id, not from the prefix: "3FA85F64A" finds "3fa85f64-a1". An
// empty prefix compares '' with '' and so matches all runs.
std::vector<Row> find_run_ids_by_prefix_query(ConnectionPool& pool, const std::string& run_id_prefix) {
  // substr() compares literally: "%" and "_" in the prefix are plain characters.
  return pool.query_all(
      "SELECT run_id FROM runs WHERE substr(replace(lower(run_id), '-', ''), 1, length(lower(?1))) = lower(?1) "
      "ORDER BY timestamp DESC",
      {run_id_prefix});
}

}  // namespace tarnel::storage::sqlite::runs

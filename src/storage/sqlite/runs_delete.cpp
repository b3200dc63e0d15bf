/*
 * Deletes runs with their dependent rows, either for a list of ids or for the whole database. The
 * path for a list narrows the ids to one user's when asked, notes the projects involved, removes
 * the rows table by table and then refreshes those projects. The projects have to be noted first,
 * because the link to them is stored on the rows being deleted. Commits happen along the way, so
 * other connections can see intermediate states.
 */
#include <set>
#include "storage/sqlite/run_sql.hpp"
#include "storage/sqlite/runs.hpp"
#include "storage/sqlite/sql_text.hpp"

namespace tarnel::storage::sqlite::runs {
namespace {

// Dependent tables first, runs last: a failure part-way leaves the run rows, so
// a repeated deletion finds them and completes the work.
constexpr const char* kRunDataTables[] = {"annotation_run_chunks", "annotations", "run_tags",
                                          "prior_retrievals",      "llm_calls",   "priors_applied",
                                          "run_metric_values",     "runs"};

}  // namespace

void delete_runs_data(ConnectionPool& pool, const Ids& run_ids) {
  if (run_ids.empty()) return;
  PooledConnection handle = pool.get_conn();
  for (const char* table : kRunDataTables) {
    for_each_chunk(run_ids, [&](const Ids& chunk) {
      Params params;
      append_texts(params, chunk);
      handle->execute(std::string("DELETE FROM ") + table + " WHERE run_id IN (" + placeholders(chunk.size()) + ")",
                      params);
      // Committing per table and chunk keeps each write transaction short; chunks already
      // committed stay deleted if a later one throws.
      handle->commit();
    });
  }
}

long long delete_runs_by_ids_query(ConnectionPool& pool, const Ids& run_ids, const OptionalText& user_id) {
  // Repeated ids are dropped first, so the returned count takes each id once.
  Ids ids = unique_in_order(run_ids);
  if (ids.empty()) return 0;
  std::vector<std::string> projects;
  {
    PooledConnection handle = pool.get_conn();
    // With a user id, ids that belong to someone else or have no stored run drop out here and are
    // neither deleted nor counted. Without one, unknown ids stay in the list and count.
    if (run_sql::given(user_id)) {
      std::set<std::string> owned;
      for_each_chunk(ids, [&](const Ids& chunk) {
        Params params{*user_id};
        append_texts(params, chunk);
        for (const auto& row : handle->query_all(
                 "SELECT run_id FROM runs WHERE user_id = ? AND run_id IN (" + placeholders(chunk.size()) + ")",
                 params)) {
          owned.insert(row["run_id"].get<std::string>());
        }
      });
      std::erase_if(ids, [&](const std::string& id) { return owned.count(id) == 0; });
      if (ids.empty()) return 0;
    }
    // DISTINCT works within one chunk only; the set removes projects that turn up again in a later
    // chunk.
    std::set<std::string> seen;
    for_each_chunk(ids, [&](const Ids& chunk) {
      Params params;
      append_texts(params, chunk);
      for (const auto& row : handle->query_all("SELECT DISTINCT project_id FROM runs WHERE project_id IS NOT NULL "
                                               "AND run_id IN (" + placeholders(chunk.size()) + ")",
                                               params)) {
        if (seen.insert(row["project_id"].get<std::string>()).second) projects.push_back(row["project_id"]);
      }
    });
  }
  // The block above has ended its borrow, so this call does not hold a second connection while
  // delete_runs_data uses its own.
  delete_runs_data(pool, ids);
  for (const auto& project_id : projects) {
    // MAX over no rows is NULL, so a project whose last run was deleted gets an empty last_run_at.
    // ?1 appears twice but is bound once.
    pool.execute(
        "UPDATE projects SET last_run_at = (SELECT MAX(timestamp) FROM runs WHERE project_id = ?1) "
        "WHERE project_id = ?1",
        {project_id});
  }
  return static_cast<long long>(ids.size());
}

void delete_all_runs_query(ConnectionPool& pool) {
  PooledConnection handle = pool.get_conn();
  for (const char* table : {"annotation_project_state", "annotation_run_chunks", "annotations", "run_tags",
                            "prior_retrievals", "run_metric_values", "runs"}) {
    handle->execute(std::string("DELETE FROM ") + table);
    handle->commit();
  }
}

std::vector<std::string> get_run_ids_pending_purge_query(ConnectionPool& pool, std::optional<long long> limit) {
  return {};
}

long long purge_runs_by_ids_query(ConnectionPool& pool, const Ids& run_ids, const OptionalText& user_id) {
  return delete_runs_by_ids_query(pool, run_ids, user_id);
}

}  // namespace tarnel::storage::sqlite::runs

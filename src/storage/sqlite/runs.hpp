#pragma once
// The SQLite backend's run operations: the `runs` table and its per-run
// companion tables. Each statement borrows a connection from `pool` and commits
// on its own unless an operation says it is one transaction. SQLite errors pass
// to the caller unchanged (SqliteError). Safe to call from any thread.
//
// Optional ids: none or "" both mean "not given" for the `project_id` and
// `user_id` conditions of lists and counts.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "storage/database_backend.hpp"
#include "storage/sqlite/pool.hpp"

namespace tarnel::storage::sqlite::runs {

using OptionalText = std::optional<std::string>;
using Ids = std::vector<std::string>;

// ---- writes ----

// The row `add_run_query` writes; the remaining columns start empty
// (runtimes, thumb label, session texts), "{}" (custom_metrics) and "[]"
// (trace_chat_history).
struct NewRun {
  std::string run_id;
  std::string parent_run_id;
  OptionalText name;
  std::string default_graph;
  OptionalText timestamp;
  OptionalText cwd;
  OptionalText command;
  std::string env_json;
  std::string default_note;
  std::string default_log;
  OptionalText project_id;
  OptionalText user_id;
  OptionalText code_version_json;
};
// Inserts the run, replacing a row with the same run_id or the same
// (parent_run_id, name); a replaced row counts as removed in its project's run_count.
void add_run_query(ConnectionPool& pool, const NewRun& run);

void update_run_graph_topology_query(ConnectionPool& pool, const std::string& graph_json, const std::string& run_id);
void update_run_active_runtime_seconds_query(ConnectionPool& pool, std::optional<double> active_runtime_seconds,
                                             const std::string& run_id);
// Sets runtime_seconds only while it is none, and clears active_runtime_seconds.
void finalize_run_runtime_query(ConnectionPool& pool, double runtime_seconds, const std::string& run_id);
void update_run_name_query(ConnectionPool& pool, const OptionalText& name, const std::string& run_id);
void update_run_notes_query(ConnectionPool& pool, const OptionalText& notes, const std::string& run_id);
void set_run_log_query(ConnectionPool& pool, const OptionalText& log_text, const std::string& run_id);
// None stays none, true is stored as 1, false as 0.
void update_run_thumb_label_query(ConnectionPool& pool, std::optional<bool> thumb_label, const std::string& run_id);
// Set the session input (output) and clear its summary in one statement.
void update_run_session_input_query(ConnectionPool& pool, const OptionalText& session_input, const std::string& run_id);
void update_run_session_output_query(ConnectionPool& pool, const OptionalText& session_output,
                                     const std::string& run_id);
// Set the summary only while the run's input (output) still equals the source;
// true when a row changed.
bool update_run_session_input_summary_if_current_query(ConnectionPool& pool, const std::string& summary,
                                                       const std::string& run_id,
                                                       const std::string& source_session_input);
bool update_run_session_output_summary_if_current_query(ConnectionPool& pool, const std::string& summary,
                                                        const std::string& run_id,
                                                        const std::string& source_session_output);
// A sparse run update in one statement: the run row is written once however many
// of its fields changed, and all of them or none.
void update_run_fields_query(ConnectionPool& pool, const RunFieldUpdate& update, const std::string& run_id);
void update_run_trace_chat_history_query(ConnectionPool& pool, const std::string& trace_chat_history,
                                         const std::string& run_id);

struct RunMetricValueRow {
  std::string run_id;
  OptionalText project_id;
  std::string metric_key;
  std::string metric_kind;  // "bool", "int" or "float"
  std::optional<long long> bool_value;
  std::optional<long long> int_value;
  std::optional<double> float_value;
};
struct ProjectMetricKindRow {
  std::string project_id;
  std::string metric_key;
  std::string metric_kind;
};
// One transaction: the run's custom_metrics text, each metric value (replacing
// the run's row of that key) and each project metric kind (replacing only the
// kind of a key the project has). All or nothing.
void persist_run_metrics_query(ConnectionPool& pool, const std::string& run_id, const std::string& custom_metrics_json,
                               const std::vector<RunMetricValueRow>& metric_rows,
                               const std::vector<ProjectMetricKindRow>& project_metric_kind_rows = {});

// ---- single-run reads ----

std::optional<Row> get_run_trace_chat_history_query(ConnectionPool& pool, const std::string& run_id);
// {project_id, user_id} or none.
std::optional<Row> get_run_scope_query(ConnectionPool& pool, const std::string& run_id);
std::optional<Row> get_run_tag_context_query(ConnectionPool& pool, const std::string& run_id);
// {parent_run_id} or none.
std::optional<Row> get_run_parent_query(ConnectionPool& pool, const std::string& run_id);
// Run id -> {project_id, user_id}; repeated and empty ids are dropped; no query for none.
std::map<std::string, Row> get_run_scopes_query(ConnectionPool& pool, const Ids& run_ids);
std::optional<Row> get_run_detail_query(ConnectionPool& pool, const std::string& run_id);
std::optional<Row> get_run_metadata_query(ConnectionPool& pool, const std::string& run_id);
std::optional<Row> get_run_graph_topology_query(ConnectionPool& pool, const std::string& run_id);

// ---- lists and counts ----

// {run_id, timestamp} of every stored run (of one project when given), newest first.
std::vector<Row> get_finished_runs_query(ConnectionPool& pool, const OptionalText& project_id,
                                         const OptionalText& user_id);
// Run list rows whose id is not excluded, newest first; limit/offset only with a limit.
std::vector<Row> get_runs_excluding_ids_query(ConnectionPool& pool, const Ids& run_ids, std::optional<long long> limit,
                                              long long offset, const OptionalText& project_id,
                                              const OptionalText& user_id);
long long get_run_count_excluding_ids_query(ConnectionPool& pool, const Ids& run_ids, const OptionalText& project_id,
                                            const OptionalText& user_id);
// Project id -> run_count from the projects table (every project, or the listed
// ones; an empty list gives an empty map). With a user id, that user's run rows
// per project are counted instead.
std::map<std::string, long long> get_all_project_run_counts_query(ConnectionPool& pool,
                                                                  const std::optional<Ids>& project_ids,
                                                                  const OptionalText& user_id);

// The filtered, sorted and paged run list. `filters` is a JSON object with the
// keys name, run_id, code_version, timestamp_from, timestamp_to, latency_min,
// latency_max, thumb_label, tag_ids and custom_metrics (metric key -> {"kind":
// "bool", "values": [...]} or {"kind": "int"|"float", "min": n|null, "max": n|null});
// absent, null or empty members apply no condition. Every value is bound; sort
// columns come from a fixed table. `total` is -1 when `skip_count`.
// Throws std::invalid_argument naming the filter when a member has the wrong type.
struct FilteredRuns {
  std::vector<Row> rows;
  long long total = -1;
};
FilteredRuns query_runs_filtered(ConnectionPool& pool, const OptionalText& project_id, const Ids& exclude_ids,
                                 const json::Value& filters, const std::string& sort_col, const std::string& sort_dir,
                                 std::optional<long long> limit, long long offset, const OptionalText& user_id,
                                 bool skip_count = false);

// Rows {code_version}: each distinct short commit id, in descending text order.
std::vector<Row> get_distinct_code_versions_query(ConnectionPool& pool, const OptionalText& project_id,
                                                  const OptionalText& user_id);
// Rows {run_id} of runs whose id, lower-cased without "-", starts with the
// lower-cased prefix (matched literally), newest first.
std::vector<Row> find_run_ids_by_prefix_query(ConnectionPool& pool, const std::string& run_id_prefix);

// ---- time series ----

// The project's top-level runs whose timestamp text lies in [time_from, time_to],
// bucketed by Unix time / bucket_seconds. Rows {bucket_start, count} (or
// {bucket_start, avg, p95} for finished runs' runtimes, 3 decimals), ascending;
// empty buckets are absent. Throws std::invalid_argument when bucket_seconds < 1.
std::vector<Row> get_runs_timeseries_query(ConnectionPool& pool, const std::string& project_id,
                                           const std::string& time_from, const std::string& time_to,
                                           long long bucket_seconds, const OptionalText& user_id);
std::vector<Row> get_duration_timeseries_query(ConnectionPool& pool, const std::string& project_id,
                                               const std::string& time_from, const std::string& time_to,
                                               long long bucket_seconds, const OptionalText& user_id);
// The 95th percentile with linear interpolation (0.0 for no values).
double percentile_95(std::vector<double> values);

// ---- deletion ----

// Deletes the rows of these runs from annotation_run_chunks, annotations,
// run_tags, prior_retrievals, llm_calls, priors_applied, run_metric_values and
// last runs; each statement commits on its own, so a failure part-way leaves the
// run rows in place and repeating the deletion completes it. Shared with project
// and user deletion.
void delete_runs_data(ConnectionPool& pool, const Ids& run_ids);
// Deletes the runs with their data and recomputes last_run_at of their projects.
// Returns the number of distinct ids handled (ids without a stored run included).
long long delete_runs_by_ids_query(ConnectionPool& pool, const Ids& run_ids, const OptionalText& user_id);
// Empties the run tables (llm_calls excepted: the facade deletes them next).
void delete_all_runs_query(ConnectionPool& pool);
// SQLite deletes at once: nothing is ever pending.
std::vector<std::string> get_run_ids_pending_purge_query(ConnectionPool& pool, std::optional<long long> limit);
long long purge_runs_by_ids_query(ConnectionPool& pool, const Ids& run_ids, const OptionalText& user_id);

}  // namespace tarnel::storage::sqlite::runs

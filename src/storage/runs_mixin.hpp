#pragma once
// The run operations of the storage facade: new run rows, the flush of an active
// run, trace-chat histories, and the reads behind the run table, list, charts and
// detail. Engine-independent: it reaches storage only through the backend.
//
// No lock of its own; request threads and per-run flush threads call it at once
// (at most one flush per run at a time). No read or deletion is limited to a
// user: every user argument passed to the backend is none. Backend failures pass
// to the caller unchanged; writes already made stay written.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "storage/active_run_snapshot.hpp"
#include "storage/backend_source.hpp"
#include "storage/environment_mask.hpp"
#include "storage/row_time.hpp"
#include "storage/rows.hpp"
#include "storage/run_graph.hpp"

namespace tarnel::storage {

// One page of the run table.
struct RunTableView {
  Rows rows;                   // normalised rows with tags
  std::int64_t total = 0;      // -1 for every page after the first (offset above 0)
  Rows custom_metric_columns;  // the project's metric columns
};

class RunsMixin : public virtual BackendSource {
 public:
  // ---- Writes ----

  // Creates the run row: its own parent unless `parent_run_id` is non-empty, the
  // environment masked (environment_mask.hpp) and stored as JSON text, the code
  // version as JSON text with sorted keys (none when missing or empty), the
  // timestamp in row form, the empty graph, "Take notes." and "No entries".
  // Empties the code-version cache.
  void add_run(const std::string& run_id, const OptText& name, const RunTimestamp& timestamp, const OptText& cwd,
               const OptText& command, const json::Value& environment, const OptText& parent_run_id = std::nullopt,
               const OptText& project_id = std::nullopt, const OptText& user_id = std::nullopt,
               const std::optional<json::Value>& code_version = std::nullopt);

  // Stores the graph's topology JSON with large strings referenced.
  void update_graph_topology(const std::string& run_id, const RunGraph& graph);

  // Writes the snapshot's dirty kinds: call rows first (so a stored graph never
  // names a node whose row is missing), then the run fields in one sparse update,
  // the metrics, and the prior retrievals with their applied-prior links. Writing
  // the same snapshot twice leaves the same rows. Logs "flush_kinds run=..." with
  // the milliseconds of each storage call to the main server log.
  void flush_active_run_snapshot(const ActiveRunSnapshot& snapshot);

  // Stores `summary` only while the run's current input ("input") or output
  // ("output") equals `source_value`; true when a row changed. Throws
  // std::invalid_argument "Unsupported session I/O kind: {kind}" for other kinds.
  bool update_run_session_io_summary_if_current(const std::string& run_id, const std::string& kind,
                                                const std::string& source_value,
                                                const std::string& summary);
  // Stores the input and clears its summary.
  void update_run_session_input(const std::string& run_id, const OptText& session_input);
  // These do not check that the run exists: an unknown id changes nothing.
  void update_run_name(const std::string& run_id, const OptText& name);
  void update_notes(const std::string& run_id, const OptText& notes);
  void update_thumb_label(const std::string& run_id, std::optional<bool> thumb_label);

  // Validates and stores a history (trace_chat_history.hpp). Throws
  // ResourceNotFoundError "Run not found: {run_id}" for a missing run and
  // BadRequestError for an invalid history (nothing stored).
  void update_trace_chat_history(const std::string& run_id, const json::Value& history);
  // Stores "[]". Throws ResourceNotFoundError for a missing run.
  void clear_trace_chat_history(const std::string& run_id);

  // Deletes the runs with all their per-run data (a deferred-deletion backend only
  // marks them); returns the number of distinct ids handled.
  std::int64_t delete_runs(const TextList& run_ids);
  TextList get_run_ids_pending_purge(std::optional<std::int64_t> limit = std::nullopt);
  std::int64_t purge_runs_by_ids(const TextList& run_ids);
  // Empties the run store: all runs, then all call rows.
  void clear_db();

  // ---- Reads ----

  // Throws ResourceNotFoundError "Run not found: {run_id}" for a missing run.
  json::Value get_trace_chat_history(const std::string& run_id);
  // {project_id, user_id} or none.
  std::optional<Row> get_run_scope(const std::string& run_id);
  // The stored parent run id (a top-level run is its own parent), or none.
  OptText get_run_parent_id(const std::string& run_id);
  // Run id -> scope; ids without a stored run are absent.
  RowsById get_run_scopes(const TextList& run_ids);
  // The trimmed project id. Throws ResourceNotFoundError "Run not found: {run_id}"
  // or std::invalid_argument "Run is missing project scope: {run_id}".
  std::string get_run_project_id(const std::string& run_id);

  // `filters` is cut down to the ten keys the store knows (name, run_id,
  // code_version, timestamp_from, timestamp_to, latency_min, latency_max,
  // thumb_label, tag_ids, custom_metrics); the count is skipped after page one.
  RunTableView get_run_table_view(const OptText& project_id, const TextList& exclude_ids, const json::Value& filters,
                                  const std::string& sort_key, const std::string& sort_dir, std::int64_t limit,
                                  std::int64_t offset);
  // Normalised rows with tags, newest first.
  Rows get_runs_excluding_ids(const TextList& run_ids, std::optional<std::int64_t> limit = std::nullopt,
                              std::int64_t offset = 0, const OptText& project_id = std::nullopt);
  std::int64_t get_run_count_excluding_ids(const TextList& run_ids, const OptText& project_id = std::nullopt);
  // {run_id, timestamp} rows, newest first.
  Rows get_finished_runs(const OptText& project_id = std::nullopt);
  CountsById get_all_project_run_counts(const std::optional<TextList>& project_ids = std::nullopt);
  Rows get_runs_timeseries(const std::string& project_id, const std::string& time_from, const std::string& time_to,
                           std::int64_t bucket_seconds);
  Rows get_duration_timeseries(const std::string& project_id, const std::string& time_from,
                               const std::string& time_to, std::int64_t bucket_seconds);
  // Short commit ids, cached per project for 60 s.
  TextList get_distinct_code_versions(const OptText& project_id = std::nullopt);
  // Normalised row (detail: with tags; metadata: empty tags) or none.
  std::optional<Row> get_run_detail(const std::string& run_id);
  std::optional<Row> get_run_metadata(const std::string& run_id);
  // {graph_topology} as stored (references not restored) or none.
  std::optional<Row> get_graph(const std::string& run_id);
  // Run ids whose id without dashes starts with `prefix` (already lower-cased,
  // without dashes), newest first.
  TextList find_run_ids_by_prefix(const std::string& prefix);

 private:
  void attach_tags(Rows& rows);
};

}  // namespace tarnel::storage

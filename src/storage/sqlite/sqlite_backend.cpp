/*
 * Implements the run and LLM-call operations by handing pool_ and the arguments to functions in
 * `runs` or directly in `sqlite`, and returning what they give. Where the two sides differ in
 * shape the method converts: JSON fields become a typed update, metric rows are rebuilt, run
 * counts and filtered pages are repacked. Finalizing without a runtime and purging take their own
 * route instead of calling a namesake. Nothing is cached between calls and pool_ is the only state
 * the methods share, so none relies on an earlier call having prepared the object; exceptions from
 * below pass straight to the caller.
 */
#include "storage/sqlite/sqlite_backend.hpp"

#include "storage/sqlite/llm_calls.hpp"
#include "storage/sqlite/runs.hpp"

namespace tarnel::storage::sqlite {

// ---- Runs ----

void SQLiteBackend::add_run_query(const std::string& run_id, const std::string& parent_run_id, const OptText& name,
      const std::string& default_graph, const OptText& timestamp, const OptText& cwd, const OptText& command,
      const std::string& env_json, const std::string& default_note, const std::string& default_log,
      const OptText& project_id, const OptText& user_id, const OptText& code_version_json) {
  // NewRun is filled by position, so the thirteen values must stand in the order of its fields.
  // Neighbours such as default_note and default_log have the same type: swapping them would still
  // compile and put each text in the other's place.
  runs::add_run_query(pool_, runs::NewRun{run_id, parent_run_id, name, default_graph, timestamp, cwd, command, env_json,
                                         default_note, default_log, project_id, user_id, code_version_json});
}

void SQLiteBackend::update_run_graph_topology_query(const std::string& graph_json, const std::string& run_id) {
  runs::update_run_graph_topology_query(pool_, graph_json, run_id);
}

void SQLiteBackend::update_run_active_runtime_seconds_query(std::optional<double> active_runtime_seconds,
      const std::string& run_id) {
  runs::update_run_active_runtime_seconds_query(pool_, active_runtime_seconds, run_id);
}

void SQLiteBackend::finalize_run_runtime_query(std::optional<double> runtime_seconds, const std::string& run_id) {
  // This tests whether a value is present, not whether it is nonzero: a runtime of 0.0 is a real
  // final runtime and goes on to finalize_run_runtime_query, while std::nullopt takes the branch
  // below.
  if (!runtime_seconds) {
    // No final runtime to store: what remains is clearing the active runtime.
    runs::update_run_active_runtime_seconds_query(pool_, std::nullopt, run_id);
    // Leaving here is required, because the dereference below is only valid for an optional that
    // holds a value.
    return;
  }
  runs::finalize_run_runtime_query(pool_, *runtime_seconds, run_id);
}

void SQLiteBackend::update_run_fields_query(const json::Value& fields, const std::string& run_id) {
  // The JSON is turned into a typed update while the arguments are evaluated, so if that
  // conversion throws, the runs function is never entered and nothing is written.
  runs::update_run_fields_query(pool_, read_run_field_update(fields), run_id);
}

void SQLiteBackend::update_run_name_query(const OptText& name, const std::string& run_id) {
  runs::update_run_name_query(pool_, name, run_id);
}

void SQLiteBackend::update_run_notes_query(const OptText& notes, const std::string& run_id) {
  runs::update_run_notes_query(pool_, notes, run_id);
}

void SQLiteBackend::set_run_log_query(const OptText& log_text, const std::string& run_id) {
  runs::set_run_log_query(pool_, log_text, run_id);
}

void SQLiteBackend::update_run_session_input_query(const OptText& session_input, const std::string& run_id) {
  runs::update_run_session_input_query(pool_, session_input, run_id);
}

void SQLiteBackend::update_run_session_output_query(const OptText& session_output, const std::string& run_id) {
  runs::update_run_session_output_query(pool_, session_output, run_id);
}

bool SQLiteBackend::update_run_session_input_summary_if_current_query(const std::string& summary,
      const std::string& run_id, const std::string& source_session_input) {
  // All three texts have the same type, so their order (summary, run id, source text) is not
  // checked by the compiler. The bool comes back unchanged from the runs function.
  return runs::update_run_session_input_summary_if_current_query(pool_, summary, run_id, source_session_input);
}

bool SQLiteBackend::update_run_session_output_summary_if_current_query(const std::string& summary,
      const std::string& run_id, const std::string& source_session_output) {
  return runs::update_run_session_output_summary_if_current_query(pool_, summary, run_id, source_session_output);
}

std::optional<Row> SQLiteBackend::get_run_trace_chat_history_query(const std::string& run_id) {
  // An empty optional from the runs function is passed on as it is; this layer neither throws for
  // it nor puts an empty row in its place.
  return runs::get_run_trace_chat_history_query(pool_, run_id);
}

std::optional<Row> SQLiteBackend::get_run_scope_query(const std::string& run_id) {
  return runs::get_run_scope_query(pool_, run_id);
}

std::optional<Row> SQLiteBackend::get_run_parent_query(const std::string& run_id) {
  return runs::get_run_parent_query(pool_, run_id);
}

RowsById SQLiteBackend::get_run_scopes_query(const TextList& run_ids) {
  return runs::get_run_scopes_query(pool_, run_ids);
}

void SQLiteBackend::update_run_trace_chat_history_query(const std::string& trace_chat_history,
      const std::string& run_id) {
  runs::update_run_trace_chat_history_query(pool_, trace_chat_history, run_id);
}

void SQLiteBackend::persist_run_metrics_query(const std::string& run_id, const std::string& custom_metrics_json,
      const std::vector<RunMetricValueRow>& metric_rows,
      const std::vector<ProjectMetricKindRow>& project_metric_kind_rows) {
  // The interface and the runs module each have their own row struct, so the rows are copied field
  // by field. This keeps the module's types out of the public interface; an empty input simply
  // gives an empty list.
  std::vector<runs::RunMetricValueRow> values;
  for (const auto& row : metric_rows) {
    // The initializer is positional and must follow the field order of runs::RunMetricValueRow.
    // The bool, int and float values are all carried over, whichever is set; they are not compared
    // with metric_kind here.
    values.push_back({row.run_id, row.project_id, row.metric_key, row.metric_kind, row.bool_value, row.int_value,
                      row.float_value});
  }
  std::vector<runs::ProjectMetricKindRow> kinds;
  for (const auto& row : project_metric_kind_rows) kinds.push_back({row.project_id, row.metric_key, row.metric_kind});
  // Both lists are complete before this one call, so the module receives the metrics JSON, the
  // values and the kinds together. Splitting it into several calls would let a failure between
  // them leave only part of the metrics stored.
  runs::persist_run_metrics_query(pool_, run_id, custom_metrics_json, values, kinds);
}

void SQLiteBackend::update_run_thumb_label_query(std::optional<bool> thumb_label, const std::string& run_id) {
  runs::update_run_thumb_label_query(pool_, thumb_label, run_id);
}

std::optional<Row> SQLiteBackend::get_run_tag_context_query(const std::string& run_id) {
  return runs::get_run_tag_context_query(pool_, run_id);
}

Rows SQLiteBackend::get_runs_timeseries_query(const std::string& project_id, const std::string& time_from,
      const std::string& time_to, std::int64_t bucket_seconds, const OptText& user_id) {
  // The time bounds travel as text and the bucket width as a plain number, none of them examined
  // on the way, so their format and range are settled between the caller and the runs function.
  return runs::get_runs_timeseries_query(pool_, project_id, time_from, time_to, bucket_seconds, user_id);
}

Rows SQLiteBackend::get_duration_timeseries_query(const std::string& project_id, const std::string& time_from,
      const std::string& time_to, std::int64_t bucket_seconds, const OptText& user_id) {
  return runs::get_duration_timeseries_query(pool_, project_id, time_from, time_to, bucket_seconds, user_id);
}

Rows SQLiteBackend::get_finished_runs_query(const OptText& project_id, const OptText& user_id) {
  return runs::get_finished_runs_query(pool_, project_id, user_id);
}

Rows SQLiteBackend::get_runs_excluding_ids_query(const TextList& run_ids, std::optional<std::int64_t> limit,
      std::int64_t offset, const OptText& project_id, const OptText& user_id) {
  // limit may be absent but offset is always a number; both are passed on separately, so the
  // meaning of an absent limit is decided in the runs function.
  return runs::get_runs_excluding_ids_query(pool_, run_ids, limit, offset, project_id, user_id);
}

CountsById SQLiteBackend::get_all_project_run_counts_query(const std::optional<TextList>& project_ids,
      const OptText& user_id) {
  // The result is rebuilt because the runs function yields id and count pairs in its own
  // container. Pairs for p1 with 3 and p2 with 5 become two entries under those ids; no pairs give
  // an empty result, and no zero entries are added for requested projects that did not come back.
  CountsById counts;
  for (const auto& [project_id, count] : runs::get_all_project_run_counts_query(pool_, project_ids, user_id)) {
    counts.emplace(project_id, count);
  }
  return counts;
}

std::int64_t SQLiteBackend::get_run_count_excluding_ids_query(const TextList& run_ids, const OptText& project_id,
      const OptText& user_id) {
  return runs::get_run_count_excluding_ids_query(pool_, run_ids, project_id, user_id);
}

FilteredRuns SQLiteBackend::query_runs_filtered(const OptText& project_id, const TextList& exclude_ids,
      const json::Value& filters, const std::string& sort_col, const std::string& sort_dir, std::int64_t limit,
      std::int64_t offset, const OptText& user_id, bool skip_count) {
  runs::FilteredRuns page = runs::query_runs_filtered(pool_, project_id, exclude_ids, filters, sort_col, sort_dir,
                                                      limit, offset, user_id, skip_count);
  // page is a local that is not used again, so its rows can be moved out instead of copying a
  // whole page of JSON. The total is taken over as reported, whatever skip_count was.
  return FilteredRuns{std::move(page.rows), page.total};
}

Rows SQLiteBackend::get_distinct_code_versions_query(const OptText& project_id, const OptText& user_id) {
  return runs::get_distinct_code_versions_query(pool_, project_id, user_id);
}

std::optional<Row> SQLiteBackend::get_run_detail_query(const std::string& run_id) {
  return runs::get_run_detail_query(pool_, run_id);
}

std::optional<Row> SQLiteBackend::get_run_graph_topology_query(const std::string& run_id) {
  return runs::get_run_graph_topology_query(pool_, run_id);
}

void SQLiteBackend::delete_all_runs_query() {
  runs::delete_all_runs_query(pool_);
}

std::int64_t SQLiteBackend::delete_runs_by_ids_query(const TextList& run_ids, const OptText& user_id) {
  return runs::delete_runs_by_ids_query(pool_, run_ids, user_id);
}

// limit has no influence and the pool is not touched. A caller that repeats until no ids are left
// stops after its first call.
TextList SQLiteBackend::get_run_ids_pending_purge_query(std::optional<std::int64_t> limit) {
  return {};  // deletion is immediate: nothing is ever pending
}

std::int64_t SQLiteBackend::purge_runs_by_ids_query(const TextList& run_ids, const OptText& user_id) {
  // Calls the member above rather than the runs module, so purging and deleting share one path,
  // the same user_id handling and the same returned count.
  return delete_runs_by_ids_query(run_ids, user_id);
}

Rows SQLiteBackend::find_run_ids_by_prefix_query(const std::string& run_id_prefix) {
  return runs::find_run_ids_by_prefix_query(pool_, run_id_prefix);
}

std::optional<Row> SQLiteBackend::get_run_metadata_query(const std::string& run_id) {
  return runs::get_run_metadata_query(pool_, run_id);
}

// ---- LLM calls ----

void SQLiteBackend::delete_all_llm_calls_query() {
  // The `sqlite::` prefix is needed here and in the methods below: inside the class the bare name
  // finds the member itself, which takes no pool, and the call would not compile.
  sqlite::delete_all_llm_calls_query(pool_);
}

void SQLiteBackend::upsert_llm_call_snapshots_query(const Rows& rows) {
  sqlite::upsert_llm_call_snapshots_query(pool_, rows);
}

Rows SQLiteBackend::find_node_uuids_by_prefix_query(const std::string& run_id, const std::string& node_uuid_prefix) {
  return sqlite::find_node_uuids_by_prefix_query(pool_, run_id, node_uuid_prefix);
}

Rows SQLiteBackend::get_llm_calls_for_run_query(const std::string& run_id) {
  return sqlite::get_llm_calls_for_run_query(pool_, run_id);
}

Rows SQLiteBackend::get_llm_call_metadata_for_run_query(const std::string& run_id) {
  return sqlite::get_llm_call_metadata_for_run_query(pool_, run_id);
}

std::optional<Row> SQLiteBackend::get_llm_call_full_query(const std::string& run_id, const std::string& node_uuid) {
  return sqlite::get_llm_call_full_query(pool_, run_id, node_uuid);
}

void SQLiteBackend::set_overwritten_llm_call_query(const std::string& run_id, const std::string& node_uuid,
      const OptText& overwritten_input, const OptText& overwritten_output) {
  // Both texts are handed over on each call, including an absent one, so a caller changing only
  // the input still has to decide what to pass for the output.
  sqlite::set_overwritten_llm_call_query(pool_, run_id, node_uuid, overwritten_input, overwritten_output);
}

void SQLiteBackend::clear_overwritten_llm_call_query(const std::string& run_id, const std::string& node_uuid) {
  sqlite::clear_overwritten_llm_call_query(pool_, run_id, node_uuid);
}

void SQLiteBackend::update_llm_call_embeddings_query(const std::string& run_id, const std::string& node_uuid,
      const std::optional<Bytes>& retrieval_input_embedding, const std::optional<Bytes>& output_embedding,
      const OptText& embedding_model_id, const OptText& embedding_source_version, bool sync_vector_rows) {
  // sync_vector_rows has no effect in any backend.
  sqlite::update_llm_call_embeddings_query(pool_, run_id,
      node_uuid, retrieval_input_embedding,
      output_embedding,
                                           embedding_model_id, embedding_source_version);
}

void SQLiteBackend::set_annotation_focus_for_run_query(const std::string& run_id,
      const TextList& focused_node_uuids) {
  // The whole list goes down in a single call, even when it is empty, so the empty case is handled
  // by the function below and not skipped here.
  sqlite::set_annotation_focus_for_run_query(pool_, run_id, focused_node_uuids);
}

Rows SQLiteBackend::get_tokens_timeseries_query(const std::string& project_id, const std::string& time_from,
      const std::string& time_to, std::int64_t bucket_seconds, const OptText& user_id) {
  // Unlike the run and duration series, this one is served by the LLM-call functions, so a change
  // to the bucketing has to be made in both places to keep the charts aligned.
  return sqlite::get_tokens_timeseries_query(pool_, project_id, time_from, time_to, bucket_seconds, user_id);
}

}  // namespace tarnel::storage::sqlite

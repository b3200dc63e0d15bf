/*
 * Carries out the run operations by shaping arguments for the backend and shaping its rows for
 * callers. Writes turn JSON values into text before the backend sees them. Table, list and detail
 * reads pass each row through `normalize_run_row` and then `attach_tags`, in that order, because
 * normalising resets the tags. The state shared between calls here is the code-version cache,
 * which `get_distinct_code_versions` fills and `add_run` empties.
 */
#include "storage/runs_mixin.hpp"

#include "common/constants.hpp"
#include "common/unicode.hpp"
#include "storage/blob_store.hpp"
#include "storage/code_version_cache.hpp"
#include "storage/errors.hpp"
#include "storage/run_row_values.hpp"
#include "storage/trace_chat_history.hpp"

namespace tarnel::storage {

namespace {

const char* const kFilterKeys[] = {"name",         "run_id",      "code_version", "timestamp_from", "timestamp_to",
                                   "latency_min",  "latency_max", "thumb_label",  "tag_ids",        "custom_metrics"};

// Builds an object that has all the known keys, whatever the caller sent, so the backend need not
// test for missing ones. For {"name": "a", "x": 1} the result keeps "a", drops "x", gives empty
// containers for "tag_ids" and "custom_metrics", and null for the rest.
json::Value store_filters(const json::Value& filters) {
  json::Value cut = json::Value::object();
  for (const char* key : kFilterKeys) {
    const auto it = filters.is_object() ? filters.find(key) : filters.end();
    if (it != filters.end()) {
      // A key that is present is copied as it is, so an explicit null for "tag_ids" stays null and
      // does not become an empty list.
      cut[key] = *it;
    } else if (std::string_view(key) == "tag_ids") {
      cut[key] = json::Value::array();
    } else if (std::string_view(key) == "custom_metrics") {
      cut[key] = json::Value::object();
    } else {
      cut[key] = nullptr;
    }
  }
  return cut;
}

// Marked as never returning, so callers can use the looked-up row straight after the check.
[[noreturn]] void throw_run_not_found(const std::string& run_id) {
  throw ResourceNotFoundError("Run not found: " + run_id);
}

Rows normalized(Rows rows) {
  for (auto& row : rows) row = normalize_run_row(std::move(row));
  return rows;
}

}  // namespace

void RunsMixin::add_run(const std::string& run_id, const OptText& name, const RunTimestamp& timestamp,
                        const OptText& cwd, const OptText& command, const json::Value& environment,
                        const OptText& parent_run_id, const OptText& project_id, const OptText& user_id,
                        const std::optional<json::Value>& code_version) {
  // An empty parent id counts as none, so run "r1" created with "" gets "r1" as its parent.
  const std::string parent = parent_run_id && !parent_run_id->empty() ? *parent_run_id : run_id;
  const json::Value masked = mask_environment(environment);
  OptText code_version_json;
  if (code_version && !code_version->is_null() && !code_version->empty()) {
    // Sorted keys make equal code versions give equal text, whatever order the caller built the
    // object in.
    code_version_json = json::dumps(*code_version, json::form_sorted());
  }
  backend()->add_run_query(run_id, parent, name, RunGraph{}.to_json_string(), serialize_timestamp(timestamp), cwd,
                           command, json::dumps(masked), constants::DEFAULT_NOTE, constants::DEFAULT_LOG, project_id,
                           user_id, code_version_json);
  // Cleared only after the insert has succeeded. Clearing first would let a reader in between
  // refill the cache from rows that lack the new run's version.
  code_version_cache::clear();
}

void RunsMixin::update_graph_topology(const std::string& run_id, const RunGraph& graph) {
  // Large strings are swapped for references here and brought back by
  // `RunGraph::from_json_string`; `get_graph` returns the text with the references still in it.
  backend()->update_run_graph_topology_query(externalize(graph.to_json_string()), run_id);
}

bool RunsMixin::update_run_session_io_summary_if_current(const std::string& run_id, const std::string& kind,
                                                         const std::string& source_value,
                                                         const std::string& summary) {
  // The kind is matched exactly, so "Input" throws, and it does so before anything is written.
  if (kind == "input") {
    return backend()->update_run_session_input_summary_if_current_query(summary, run_id, source_value);
  }
  if (kind == "output") {
    return backend()->update_run_session_output_summary_if_current_query(summary, run_id, source_value);
  }
  throw std::invalid_argument("Unsupported session I/O kind: " + kind);
}

void RunsMixin::update_run_session_input(const std::string& run_id, const OptText& session_input) {
  backend()->update_run_session_input_query(session_input, run_id);
}

void RunsMixin::update_run_name(const std::string& run_id, const OptText& name) {
  backend()->update_run_name_query(name, run_id);
}

void RunsMixin::update_notes(const std::string& run_id, const OptText& notes) {
  backend()->update_run_notes_query(notes, run_id);
}

void RunsMixin::update_thumb_label(const std::string& run_id, std::optional<bool> thumb_label) {
  backend()->update_run_thumb_label_query(thumb_label, run_id);
}

void RunsMixin::update_trace_chat_history(const std::string& run_id, const json::Value& history) {
  // The run is looked up before the history is validated, so an unknown run is reported as not
  // found even when the history is invalid too. The lookup also matters because the update below
  // gives no result to show whether a row was there.
  if (!backend()->get_run_trace_chat_history_query(run_id)) throw_run_not_found(run_id);
  const json::Value cleaned = validate_trace_chat_history(history);
  backend()->update_run_trace_chat_history_query(json::dumps(cleaned), run_id);
}

void RunsMixin::clear_trace_chat_history(const std::string& run_id) {
  if (!backend()->get_run_trace_chat_history_query(run_id)) throw_run_not_found(run_id);
  // An empty list is stored as text, the same form that `update_trace_chat_history` writes.
  backend()->update_run_trace_chat_history_query("[]", run_id);
}

std::int64_t RunsMixin::delete_runs(const TextList& run_ids) {
  return backend()->delete_runs_by_ids_query(run_ids, user_id());
}

TextList RunsMixin::get_run_ids_pending_purge(std::optional<std::int64_t> limit) {
  return backend()->get_run_ids_pending_purge_query(limit);
}

std::int64_t RunsMixin::purge_runs_by_ids(const TextList& run_ids) {
  return backend()->purge_runs_by_ids_query(run_ids, user_id());
}

void RunsMixin::clear_db() {
  backend()->delete_all_runs_query();
  // A separate call from the one above: if this one fails, the runs are already gone while call
  // rows remain.
  backend()->delete_all_llm_calls_query();
}

json::Value RunsMixin::get_trace_chat_history(const std::string& run_id) {
  const auto row = backend()->get_run_trace_chat_history_query(run_id);
  if (!row) throw_run_not_found(run_id);
  const auto stored = row->find("trace_chat_history");
  // A row that lacks the column is handled like one holding null, leaving the default to the
  // parser.
  return parse_stored_trace_chat_history(stored == row->end() ? json::Value() : *stored);
}

std::optional<Row> RunsMixin::get_run_scope(const std::string& run_id) {
  return backend()->get_run_scope_query(run_id);
}

OptText RunsMixin::get_run_parent_id(const std::string& run_id) {
  const auto row = backend()->get_run_parent_query(run_id);
  // None has two meanings here, no such run or a run whose stored parent is not text; callers that
  // must tell them apart need another read.
  return row ? row_text(*row, "parent_run_id") : std::nullopt;
}

RowsById RunsMixin::get_run_scopes(const TextList& run_ids) { return backend()->get_run_scopes_query(run_ids); }

std::string RunsMixin::get_run_project_id(const std::string& run_id) {
  const auto scope = get_run_scope(run_id);
  if (!scope) throw_run_not_found(run_id);
  const OptText project_id = row_text(*scope, "project_id");
  const std::string trimmed = project_id ? std::string(unicode::py_strip(*project_id)) : std::string();
  // A project id of only whitespace is rejected like a missing one, so the returned id is never
  // empty.
  if (trimmed.empty()) throw std::invalid_argument("Run is missing project scope: " + run_id);
  return trimmed;
}

RunTableView RunsMixin::get_run_table_view(const OptText& project_id, const TextList& exclude_ids,
                                           const json::Value& filters, const std::string& sort_key,
                                           const std::string& sort_dir, std::int64_t limit, std::int64_t offset) {
  // The last argument asks the backend to skip the count, which is wanted on the first page only:
  // offset 0 counts, offset 50 does not.
  FilteredRuns page = backend()->query_runs_filtered(project_id, exclude_ids, store_filters(filters), sort_key,
                                                     sort_dir, limit, offset, user_id(), offset > 0);
  RunTableView view;
  view.custom_metric_columns = backend()->get_project_custom_metric_columns_query(project_id.value_or(""));
  view.rows = normalized(std::move(page.rows));
  attach_tags(view.rows);
  // Set from the offset and not from the page, so later pages report -1 whatever total the backend
  // returned.
  view.total = offset > 0 ? -1 : page.total;
  return view;
}

Rows RunsMixin::get_runs_excluding_ids(const TextList& run_ids, std::optional<std::int64_t> limit,
                                       std::int64_t offset, const OptText& project_id) {
  // The query's limit and offset are applied before tags are looked up, so tags are fetched for
  // the returned rows alone.
  Rows rows = normalized(backend()->get_runs_excluding_ids_query(run_ids, limit, offset, project_id, user_id()));
  attach_tags(rows);
  return rows;
}

std::int64_t RunsMixin::get_run_count_excluding_ids(const TextList& run_ids, const OptText& project_id) {
  return backend()->get_run_count_excluding_ids_query(run_ids, project_id, user_id());
}

Rows RunsMixin::get_finished_runs(const OptText& project_id) {
  return backend()->get_finished_runs_query(project_id, user_id());
}

CountsById RunsMixin::get_all_project_run_counts(const std::optional<TextList>& project_ids) {
  return backend()->get_all_project_run_counts_query(project_ids, user_id());
}

Rows RunsMixin::get_runs_timeseries(const std::string& project_id, const std::string& time_from,
                                    const std::string& time_to, std::int64_t bucket_seconds) {
  return backend()->get_runs_timeseries_query(project_id, time_from, time_to, bucket_seconds, user_id());
}

Rows RunsMixin::get_duration_timeseries(const std::string& project_id, const std::string& time_from,
                                        const std::string& time_to, std::int64_t bucket_seconds) {
  return backend()->get_duration_timeseries_query(project_id, time_from, time_to, bucket_seconds, user_id());
}

TextList RunsMixin::get_distinct_code_versions(const OptText& project_id) {
  // The project alone is enough as the cache key because the query below is not limited to a user.
  // If it ever were, one user's list would be served to another.
  if (auto cached = code_version_cache::lookup(project_id)) return *cached;
  TextList versions;
  for (const Row& row : backend()->get_distinct_code_versions_query(project_id, user_id())) {
    // Rows whose version is null or not text are left out of the list.
    if (auto version = row_text(row, "code_version")) versions.push_back(std::move(*version));
  }
  // An empty result is handed to the cache as well.
  code_version_cache::fill(project_id, versions);
  return versions;
}

std::optional<Row> RunsMixin::get_run_detail(const std::string& run_id) {
  auto row = backend()->get_run_detail_query(run_id);
  if (!row) return std::nullopt;
  // The single row is wrapped in a list so that it can go through the same tag lookup as the list
  // reads, and is moved out again at the end.
  Rows rows{normalize_run_row(std::move(*row))};
  attach_tags(rows);
  return std::move(rows.front());
}

std::optional<Row> RunsMixin::get_run_metadata(const std::string& run_id) {
  auto row = backend()->get_run_metadata_query(run_id);
  if (!row) return std::nullopt;
  // No tag query is made here, so "tags" stays the empty list set by normalising, even for a run
  // that has tags.
  return normalize_run_row(std::move(*row));
}

std::optional<Row> RunsMixin::get_graph(const std::string& run_id) {
  return backend()->get_run_graph_topology_query(run_id);
}

TextList RunsMixin::find_run_ids_by_prefix(const std::string& prefix) {
  TextList run_ids;
  for (const Row& row : backend()->find_run_ids_by_prefix_query(prefix)) {
    if (auto run_id = row_text(row, "run_id")) run_ids.push_back(std::move(*run_id));
  }
  return run_ids;
}

// Fetches the tags of all rows in one backend call and then spreads them, instead of one query per
// run. Rows must already be normalised.
void RunsMixin::attach_tags(Rows& rows) {
  // With no rows there is nothing to look up, so the backend call is saved.
  if (rows.empty()) return;
  TextList run_ids;
  for (const Row& row : rows) run_ids.push_back(row_text(row, "run_id").value_or(""));
  std::map<std::string, json::Value> tags_by_run;
  for (const Row& tag : backend()->get_tags_for_runs_query(run_ids)) {
    auto& tags = tags_by_run[row_text(tag, "run_id").value_or("")];
    // Indexing the map creates a null entry on a run's first tag, which is turned into a list
    // before anything is appended. Later tags of the same run are added in the order the backend
    // returned them.
    if (tags.is_null()) tags = json::Value::array();
    tags.push_back({{"tag_id", tag.value("tag_id", json::Value())},
                    {"name", tag.value("name", json::Value())},
                    {"color", tag.value("color", json::Value())}});
  }
  for (Row& row : rows) {
    const auto it = tags_by_run.find(row_text(row, "run_id").value_or(""));
    // A run without tags has no entry and keeps its empty list. The tags are copied, not moved, so
    // a run that appears in two rows gets them in both.
    if (it != tags_by_run.end()) row["tags"] = it->second;
  }
}

}  // namespace tarnel::storage

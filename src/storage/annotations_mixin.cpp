/*
 * Prepares annotation data for the backend: it checks statuses, cleans id lists, turns JSON values
 * into key-sorted text and adds the current UTC time, then hands over to a query. Saving an
 * annotation or an agent's decision has a second step through the screening hooks, taken after the
 * main write and skipped while none are installed. Hiding likewise depends on the backend offering
 * AnnotationHiding. Many of the remaining methods pass their arguments straight on.
 */
#include "storage/annotations_mixin.hpp"

#include <algorithm>

#include "common/annotation_vocabulary.hpp"
#include "common/constants.hpp"
#include "common/py_repr.hpp"
#include "common/utc_time.hpp"
#include "storage/annotation_screening_hooks.hpp"
#include "storage/errors.hpp"
#include "storage/run_graph.hpp"

namespace tarnel::storage {

namespace {

// Sorting the keys gives equal objects the same stored text, whatever order their keys were added
// in.
std::string sorted_json(const json::Value& value) { return json::dumps(value, json::form_sorted()); }

// Shared by the listing and the count, so both accept the same two statuses. The match is exact:
// "Queue" throws.
void check_list_status(const std::string& status) {
  if (status != "queue" && status != "annotated") {
    throw BadRequestError("Unsupported annotation status: " + text::py_repr(status));
  }
}

// Keeps the first occurrence of each id and the order of the input: "b", "", "a", "b" gives "b",
// "a". The search through the result makes the cost grow with the square of the list's length, in
// return for keeping that order.
TextList distinct_non_empty(const TextList& run_ids) {
  TextList out;
  for (const auto& run_id : run_ids) {
    if (!run_id.empty() && std::find(out.begin(), out.end(), run_id) == out.end()) out.push_back(run_id);
  }
  return out;
}

}  // namespace

void AnnotationsMixin::upsert_annotation(const std::string& run_id, const OptText& groundtruth, bool annotated,
                                         const OptText& trace_summary) {
  // With annotated false the call is a deletion, and the ground truth and summary passed along are
  // ignored.
  if (!annotated) {
    delete_annotation(run_id);
    return;
  }
  // One reading of the clock serves both time arguments, so they cannot differ by a few
  // microseconds.
  const std::string now = utc_time::utc_now_iso();
  backend()->upsert_annotation_query(run_id, groundtruth, true, trace_summary, now, now);
  // Comes after the write, so the rebuild can see the annotation just stored. If it throws, the
  // exception reaches the caller although the annotation has already been written.
  if (auto hooks = annotation_screening_hooks()) {
    hooks->rebuild_annotation_run_chunks(run_id, constants::ANNOTATION_EMBEDDING_SOURCE_VERSION);
  }
}

std::optional<Row> AnnotationsMixin::get_annotation(const std::string& run_id) {
  return backend()->get_annotation_query(run_id);
}

void AnnotationsMixin::update_annotation_trace_summary(const std::string& run_id, const std::string& summary) {
  backend()->update_annotation_trace_summary_query(run_id, summary, utc_time::utc_now_iso());
}

void AnnotationsMixin::delete_annotation(const std::string& run_id) { backend()->delete_annotation_query(run_id); }

void AnnotationsMixin::delete_queued_annotation(const std::string& run_id) {
  backend()->delete_queued_annotation_query(run_id);
}

// True means that the hide query was issued, not that the run had an annotation. False means an
// empty id or a backend that cannot hide.
bool AnnotationsMixin::hide_annotation(const std::string& run_id) {
  if (run_id.empty()) return false;
  // Held for the whole call, because the pointer from the cast does not own the backend.
  const std::shared_ptr<DatabaseBackend> store = backend();
  auto* hiding = dynamic_cast<AnnotationHiding*>(store.get());
  if (!hiding) return false;
  hiding->hide_annotation_query(run_id);
  return true;
}

// The result means the same as that of hide_annotation.
bool AnnotationsMixin::hide_queued_annotation(const std::string& run_id) {
  if (run_id.empty()) return false;
  const std::shared_ptr<DatabaseBackend> store = backend();
  auto* hiding = dynamic_cast<AnnotationHiding*>(store.get());
  if (!hiding) return false;
  hiding->hide_queued_annotation_query(run_id);
  return true;
}

void AnnotationsMixin::hide_annotation_queue_items(const TextList& run_ids) {
  const std::shared_ptr<DatabaseBackend> store = backend();
  // A backend without hiding is passed over silently; unlike the single-run methods, this one
  // gives the caller no sign of it.
  if (auto* hiding = dynamic_cast<AnnotationHiding*>(store.get())) {
    hiding->hide_annotation_queue_items_query(distinct_non_empty(run_ids));
  }
}

// Returns the ids it asked the backend to delete, without blanks and repeats. They are not proof
// that an item existed for each. With nothing left after the cleaning, the backend is not called.
TextList AnnotationsMixin::delete_annotation_queue_items(const TextList& run_ids) {
  TextList ids = distinct_non_empty(run_ids);
  if (!ids.empty()) backend()->delete_annotation_queue_items_query(ids);
  return ids;
}

// Stores the decision, then derives from it which calls of the run are in focus. The cited step
// ids are matched against the run's stored graph to find the node ids.
void AnnotationsMixin::upsert_annotation_agent_decision(const std::string& run_id, const json::Value& decision,
                                                        const std::optional<json::Value>& history) {
  const std::string now = utc_time::utc_now_iso();
  const std::shared_ptr<DatabaseBackend> store = backend();
  // Missing history and a JSON null are treated alike; without the second test, a null would be
  // stored as the text "null".
  const OptText history_json = history && !history->is_null() ? OptText(sorted_json(*history)) : std::nullopt;
  // Written before the hooks are looked up, so the decision is kept even when no screening is
  // installed.
  store->upsert_annotation_agent_decision_query(run_id, sorted_json(decision), history_json, now, now);

  const auto hooks = annotation_screening_hooks();
  if (!hooks) return;
  const auto step_ids = hooks->extract_annotation_focus_step_ids(decision);
  // Stays empty when the run has no stored graph or its row holds no graph text.
  TextList focused;
  const auto stored_graph = store->get_run_graph_topology_query(run_id);
  if (stored_graph) {
    const OptText graph_text = row_text(*stored_graph, "graph_topology");
    if (graph_text) focused = hooks->focused_node_uuids_for_step_ids(RunGraph::from_json_string(graph_text), step_ids);
  }
  // Called with an empty list too, so the run's focus follows this decision and not an earlier
  // one. It uses the same store as the decision, even if the facade's backend were to change in
  // between.
  store->set_annotation_focus_for_run_query(run_id, focused);
}

void AnnotationsMixin::upsert_annotation_agent_status(const std::string& run_id, const std::string& status) {
  // Only the active statuses can be set here, spelled exactly as listed; taking a status away goes
  // through clear_annotation_agent_status.
  const auto& allowed = annotation_vocabulary::ANNOTATION_AGENT_ACTIVE_STATUS_VALUES;
  if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
    throw BadRequestError("Unsupported annotation agent status: " + text::py_repr(status));
  }
  const std::string now = utc_time::utc_now_iso();
  backend()->upsert_annotation_agent_status_query(run_id, status, now, now);
}

void AnnotationsMixin::clear_annotation_agent_status(const std::string& run_id) {
  backend()->clear_annotation_agent_status_query(run_id, utc_time::utc_now_iso());
}

Rows AnnotationsMixin::get_project_annotation_rows(const std::string& project_id, const std::string& status,
                                                   std::int64_t limit, std::int64_t offset,
                                                   const std::string& sort_key, const std::string& sort_dir) {
  // Throws before the backend is asked for anything.
  check_list_status(status);
  return backend()->get_project_annotation_rows_query(project_id, status, limit, offset, sort_key, sort_dir);
}

std::int64_t AnnotationsMixin::count_project_annotation_rows(const std::string& project_id,
                                                             const std::string& status) {
  check_list_status(status);
  return backend()->count_project_annotation_rows_query(project_id, status);
}

TextList AnnotationsMixin::get_annotated_run_ids(const OptText& project_id) {
  TextList ids;
  for (const Row& row : backend()->get_annotated_run_ids_query(project_id)) {
    // A row without a text run_id is skipped, so there may be fewer ids than rows.
    if (auto run_id = row_text(row, "run_id")) ids.push_back(std::move(*run_id));
  }
  return ids;
}

std::int64_t AnnotationsMixin::count_annotated_runs(const OptText& exclude_run_id) {
  return backend()->count_annotated_runs_query(exclude_run_id);
}

Rows AnnotationsMixin::get_annotation_chunk_run_counts(const TextList& chunk_hashes, const std::string& field,
                                                       const std::string& source_version,
                                                       const OptText& exclude_run_id) {
  // No hashes can match no chunks, so the answer is known without a query.
  if (chunk_hashes.empty()) return {};
  return backend()->get_annotation_chunk_run_counts_query(chunk_hashes, field, source_version, exclude_run_id);
}

Rows AnnotationsMixin::get_llm_call_chunk_source_rows(const std::string& run_id) {
  return backend()->get_llm_call_chunk_source_rows_query(run_id);
}

Rows AnnotationsMixin::get_embedded_llm_nodes_for_run(const std::string& run_id) {
  return backend()->get_embedded_llm_nodes_for_run_query(run_id);
}

std::int64_t AnnotationsMixin::count_annotated_runs_for_project(const std::string& project_id) {
  return backend()->count_annotated_runs_for_project_query(project_id);
}

Rows AnnotationsMixin::get_annotated_llm_call_embedding_source_rows(const std::string& project_id) {
  return backend()->get_annotated_llm_call_embedding_source_rows_query(project_id);
}

Rows AnnotationsMixin::get_annotated_embedding_node_rows(const std::string& project_id,
                                                         const std::optional<TextList>& run_ids) {
  // An empty list and a missing one differ: an empty list names no runs and gives no rows at once,
  // while a missing one is passed on to the backend.
  if (run_ids && run_ids->empty()) return {};
  return backend()->get_annotated_embedding_node_rows_query(project_id, run_ids);
}

void AnnotationsMixin::replace_annotation_run_chunks(const std::string& run_id, const std::string& source_version,
                                                     const Rows& rows) {
  backend()->replace_annotation_run_chunks_query(run_id, source_version, rows);
}

Rows AnnotationsMixin::get_labeled_annotated_run_rows(const std::string& project_id) {
  return backend()->get_labeled_annotated_run_rows_query(project_id);
}

void AnnotationsMixin::upsert_annotation_features(const std::string& run_id, const std::string& algorithm_version,
                                                  const json::Value& features, double danger_score,
                                                  double novelty_score, double interest_score,
                                                  std::int64_t numeric_candidate_count) {
  // As in upsert_annotation, a single time is used for both time arguments.
  const std::string now = utc_time::utc_now_iso();
  backend()->upsert_annotation_features_query(run_id, algorithm_version, sorted_json(features), danger_score,
                                              novelty_score, interest_score, numeric_candidate_count, now, now);
}

void AnnotationsMixin::clear_annotation_features_for_project(const std::string& project_id) {
  backend()->clear_annotation_features_for_project_query(project_id);
}

void AnnotationsMixin::upsert_annotation_project_thresholds(const std::string& project_id,
                                                            const json::Value& thresholds,
                                                            std::int64_t annotated_run_count,
                                                            std::int64_t failed_run_count) {
  // The thresholds travel with the two run counts in one call, so they are not stored apart from
  // each other.
  backend()->upsert_annotation_project_thresholds_query(project_id, sorted_json(thresholds), annotated_run_count,
                                                        failed_run_count, utc_time::utc_now_iso());
}

// Records the two run counts and the time, but carries no thresholds, unlike
// upsert_annotation_project_thresholds.
void AnnotationsMixin::upsert_annotation_project_classifier_state(const std::string& project_id,
                                                                  std::int64_t annotated_run_count,
                                                                  std::int64_t failed_run_count) {
  backend()->upsert_annotation_project_classifier_state_query(project_id, annotated_run_count, failed_run_count,
                                                              utc_time::utc_now_iso());
}

std::optional<Row> AnnotationsMixin::get_annotation_project_state(const std::string& project_id) {
  return backend()->get_annotation_project_state_query(project_id);
}

}  // namespace tarnel::storage

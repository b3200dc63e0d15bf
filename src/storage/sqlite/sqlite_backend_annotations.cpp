// The SQLite backend's annotation operations.
#include "storage/sqlite/annotations.hpp"
#include "storage/sqlite/sqlite_backend.hpp"

namespace tarnel::storage::sqlite {

// Forwards annotation calls on SQLiteBackend to free functions of the same name in the annotations
// namespace, putting the backend's pool_ in front of the caller's arguments. No SQL, validation or
// error handling happens at this level, so results come back as the callee produced them and
// exceptions pass straight through. The pool is the one piece of backend state these members use,
// and they set no call order among themselves. The annotations:: prefix is required: inside a
// member, the bare name would find the member itself and not the free function.
void SQLiteBackend::upsert_annotation_query(const std::string& run_id, const OptText& groundtruth, bool annotated,
      const OptText& trace_summary, const std::string& created_at, const std::string& updated_at) {
  // The two OptText values are handed on still wrapped, so an absent text stays distinct from an
  // empty one until the callee decides what to store.
  annotations::upsert_annotation_query(pool_, run_id, groundtruth, annotated, trace_summary, created_at, updated_at);
}

// The optional comes back untouched, so callers must test it before reading the Row.
std::optional<Row> SQLiteBackend::get_annotation_query(const std::string& run_id) {
  return annotations::get_annotation_query(pool_, run_id);
}

// Here trace_summary is a plain string, unlike the OptText in upsert_annotation_query, so this
// route can carry an empty summary but not an absent one.
void SQLiteBackend::update_annotation_trace_summary_query(const std::string& run_id,
      const std::string& trace_summary, const std::string& updated_at) {
  annotations::update_annotation_trace_summary_query(pool_, run_id, trace_summary, updated_at);
}

void SQLiteBackend::delete_annotation_query(const std::string& run_id) {
  annotations::delete_annotation_query(pool_, run_id);
}

void SQLiteBackend::delete_queued_annotation_query(const std::string& run_id) {
  annotations::delete_queued_annotation_query(pool_, run_id);
}

// The whole list goes down in one call. Blank or repeated ids are not filtered here, so any such
// handling belongs to the callee.
void SQLiteBackend::delete_annotation_queue_items_query(const TextList& run_ids) {
  annotations::delete_annotation_queue_items_query(pool_, run_ids);
}

// Both JSON arguments travel as text and are not parsed here. The decision is mandatory while the
// history may be absent. The neighbouring string parameters share one type, so a swapped pair such
// as created_at and updated_at would still compile.
void SQLiteBackend::upsert_annotation_agent_decision_query(const std::string& run_id,
      const std::string& annotation_agent_decision_json, const OptText& annotation_agent_history_json,
      const std::string& created_at, const std::string& updated_at) {
  annotations::upsert_annotation_agent_decision_query(pool_, run_id, annotation_agent_decision_json,
                                                      annotation_agent_history_json, created_at, updated_at);
}

void SQLiteBackend::upsert_annotation_agent_status_query(const std::string& run_id,
      const std::string& annotation_agent_status, const std::string& created_at, const std::string& updated_at) {
  annotations::upsert_annotation_agent_status_query(pool_, run_id, annotation_agent_status, created_at, updated_at);
}

// Takes updated_at but no created_at, unlike the status upsert, so a caller has no creation time
// to supply when clearing.
void SQLiteBackend::clear_annotation_agent_status_query(const std::string& run_id, const std::string& updated_at) {
  annotations::clear_annotation_agent_status_query(pool_, run_id, updated_at);
}

// Paging and sorting arguments are passed on as given, with no clamping or defaults applied. limit
// comes before offset and both are 64-bit integers, so a call meaning limit 20, offset 40 still
// compiles when written as 40, 20.
Rows SQLiteBackend::get_project_annotation_rows_query(const std::string& project_id, const std::string& status,
      std::int64_t limit, std::int64_t offset, const std::string& sort_key, const std::string& sort_dir) {
  return annotations::get_project_annotation_rows_query(pool_, project_id, status, limit, offset, sort_key, sort_dir);
}

// Shares project_id and status with get_project_annotation_rows_query but takes no limit or
// offset, so the count cannot depend on which page the caller asked for.
std::int64_t SQLiteBackend::count_project_annotation_rows_query(const std::string& project_id,
      const std::string& status) {
  return annotations::count_project_annotation_rows_query(pool_, project_id, status);
}

// An absent project_id is forwarded as absent and not turned into an empty string, which would be
// a different argument for the callee.
Rows SQLiteBackend::get_annotated_run_ids_query(const OptText& project_id) {
  return annotations::get_annotated_run_ids_query(pool_, project_id);
}

std::int64_t SQLiteBackend::count_annotated_runs_query(const OptText& exclude_run_id) {
  return annotations::count_annotated_runs_query(pool_, exclude_run_id);
}

// Four of the arguments narrow the lookup, and an absent exclude_run_id is forwarded as such. An
// empty chunk_hashes list is not short-circuited here and still reaches the callee.
Rows SQLiteBackend::get_annotation_chunk_run_counts_query(const TextList& chunk_hashes, const std::string& field,
      const std::string& source_version, const OptText& exclude_run_id) {
  return annotations::get_annotation_chunk_run_counts_query(pool_, chunk_hashes, field, source_version,
                                                            exclude_run_id);
}

Rows SQLiteBackend::get_llm_call_chunk_source_rows_query(const std::string& run_id) {
  return annotations::get_llm_call_chunk_source_rows_query(pool_, run_id);
}

Rows SQLiteBackend::get_embedded_llm_nodes_for_run_query(const std::string& run_id) {
  return annotations::get_embedded_llm_nodes_for_run_query(pool_, run_id);
}

// The project is mandatory here, whereas count_annotated_runs_query takes no project at all and
// offers a run to exclude instead.
std::int64_t SQLiteBackend::count_annotated_runs_for_project_query(const std::string& project_id) {
  return annotations::count_annotated_runs_for_project_query(pool_, project_id);
}

Rows SQLiteBackend::get_annotated_llm_call_embedding_source_rows_query(const std::string& project_id) {
  return annotations::get_annotated_llm_call_embedding_source_rows_query(pool_, project_id);
}

// run_ids has three distinct states: no list, an empty list, and a list with ids. Passing the
// optional through unopened keeps "no list given" apart from "a list of nothing".
Rows SQLiteBackend::get_annotated_embedding_node_rows_query(const std::string& project_id,
      const std::optional<TextList>& run_ids) {
  return annotations::get_annotated_embedding_node_rows_query(pool_, project_id, run_ids);
}

// run_id and source_version are passed beside the rows and are not checked against the rows'
// contents here.
void SQLiteBackend::replace_annotation_run_chunks_query(const std::string& run_id, const std::string& source_version,
      const Rows& rows) {
  annotations::replace_annotation_run_chunks_query(pool_, run_id, source_version, rows);
}

Rows SQLiteBackend::get_labeled_annotated_run_rows_query(const std::string& project_id) {
  return annotations::get_labeled_annotated_run_rows_query(pool_, project_id);
}

// The three scores are adjacent doubles in the order danger, novelty, interest, and the compiler
// cannot detect a mix-up. Keep this order the same in the declaration, here and in the callee.
void SQLiteBackend::upsert_annotation_features_query(const std::string& run_id, const std::string& algorithm_version,
      const std::string& features_json, double danger_score, double novelty_score, double interest_score,
      std::int64_t numeric_candidate_count, const std::string& created_at, const std::string& updated_at) {
  annotations::upsert_annotation_features_query(pool_, run_id, algorithm_version, features_json, danger_score,
                                                novelty_score, interest_score, numeric_candidate_count, created_at,
                                                updated_at);
}

void SQLiteBackend::clear_annotation_features_for_project_query(const std::string& project_id) {
  annotations::clear_annotation_features_for_project_query(pool_, project_id);
}

// annotated_run_count precedes failed_run_count, both of the same type. The classifier-state
// upsert below uses the same order, so change the two together.
void SQLiteBackend::upsert_annotation_project_thresholds_query(const std::string& project_id,
      const std::string& thresholds_json, std::int64_t annotated_run_count, std::int64_t failed_run_count,
      const std::string& updated_at) {
  annotations::upsert_annotation_project_thresholds_query(pool_, project_id, thresholds_json, annotated_run_count,
                                                          failed_run_count, updated_at);
}

void SQLiteBackend::upsert_annotation_project_classifier_state_query(const std::string& project_id,
      std::int64_t annotated_run_count, std::int64_t failed_run_count, const std::string& updated_at) {
  annotations::upsert_annotation_project_classifier_state_query(pool_, project_id, annotated_run_count,
                                                                failed_run_count, updated_at);
}

// An empty optional is a normal result that callers have to handle, separate from an exception
// thrown below.
std::optional<Row> SQLiteBackend::get_annotation_project_state_query(const std::string& project_id) {
  return annotations::get_annotation_project_state_query(pool_, project_id);
}

}  // namespace tarnel::storage::sqlite

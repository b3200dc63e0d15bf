// The SQLite backend's operations whose entity modules (users, access, projects,
// annotations, priors) are not part of this build yet: each fails naming itself.
#include <unordered_set>

#include "storage/errors.hpp"
#include "storage/sqlite/sqlite_backend.hpp"

namespace tarnel::storage::sqlite {

namespace {

// Supplies definitions for annotation, prior and folder members of SQLiteBackend that throw
// NotAvailableError, so code calling them links and fails at run time with the operation's name.
// Nearly all the bodies hand their own name to this helper and do nothing else, leaving the pool
// and their arguments untouched. The exception is delete_annotation_queue_items_query, which loops
// over its ids and reaches the helper through another member. Being noreturn, the helper lets
// members with a result type end without a return statement.
[[noreturn]] void not_available(const char* operation) {
  // The std::string around the first literal makes the + operators concatenate; a literal plus a
  // const char* would be an addition of two pointers and would not compile. For
  // get_annotation_query the text reads "The SQLite backend operation get_annotation_query is not
  // available in this build yet."
  throw NotAvailableError(std::string("The SQLite backend operation ") + operation +
                          " is not available in this build yet.");
}

}  // namespace

// sqlite_backend_annotations.cpp defines this same member, so a program can link one of the two
// files but not both. The name in the message is a hand-written literal: renaming the member means
// changing the string too.
void SQLiteBackend::upsert_annotation_query(const std::string& run_id, const OptText& groundtruth, bool annotated,
      const OptText& trace_summary, const std::string& created_at, const std::string& updated_at) {
  not_available("upsert_annotation_query");
}

// No return statement is needed because control cannot come back from not_available. If that
// helper ever returned, flowing off the end of this function would be undefined behaviour.
std::optional<Row> SQLiteBackend::get_annotation_query(const std::string& run_id) {
  not_available("get_annotation_query");
}

void SQLiteBackend::update_annotation_trace_summary_query(const std::string& run_id, const std::string& trace_summary,
      const std::string& updated_at) {
  not_available("update_annotation_trace_summary_query");
}

void SQLiteBackend::delete_annotation_query(const std::string& run_id) {
  not_available("delete_annotation_query");
}

void SQLiteBackend::delete_queued_annotation_query(const std::string& run_id) {
  not_available("delete_queued_annotation_query");
}

// Works through the ids one at a time using delete_queued_annotation_query, so the error raised
// carries that member's name and not this one's. An empty list, or one holding nothing but empty
// ids, returns normally without throwing.
void SQLiteBackend::delete_annotation_queue_items_query(const TextList& run_ids) {
  // Remembers the ids already handled, so a repeated id is passed on once.
  std::unordered_set<std::string> seen;
  for (const auto& run_id : run_ids) {
    // The empty check runs first, so an empty id never enters the set; insert().second is true
    // just for the first sighting. With the list "", "a", "b", the empty id is skipped, "a" is
    // inserted and its delete throws, so "b" is never reached.
    if (!run_id.empty() && seen.insert(run_id).second) delete_queued_annotation_query(run_id);
  }
}

void SQLiteBackend::upsert_annotation_agent_decision_query(const std::string& run_id,
      const std::string& annotation_agent_decision_json, const OptText& annotation_agent_history_json,
      const std::string& created_at, const std::string& updated_at) {
  not_available("upsert_annotation_agent_decision_query");
}

void SQLiteBackend::upsert_annotation_agent_status_query(const std::string& run_id,
      const std::string& annotation_agent_status, const std::string& created_at, const std::string& updated_at) {
  not_available("upsert_annotation_agent_status_query");
}

void SQLiteBackend::clear_annotation_agent_status_query(const std::string& run_id, const std::string& updated_at) {
  not_available("clear_annotation_agent_status_query");
}

// Throws where an empty Rows would look like a project without matching annotations.
Rows SQLiteBackend::get_project_annotation_rows_query(const std::string& project_id, const std::string& status,
      std::int64_t limit, std::int64_t offset, const std::string& sort_key, const std::string& sort_dir) {
  not_available("get_project_annotation_rows_query");
}

// A returned 0 would be a believable count, so the failure is raised as an exception instead.
std::int64_t SQLiteBackend::count_project_annotation_rows_query(const std::string& project_id,
      const std::string& status) {
  not_available("count_project_annotation_rows_query");
}

Rows SQLiteBackend::get_annotated_run_ids_query(const OptText& project_id) {
  not_available("get_annotated_run_ids_query");
}

// As with the other counting members here, callers get an exception and never a number.
std::int64_t SQLiteBackend::count_annotated_runs_query(const OptText& exclude_run_id) {
  not_available("count_annotated_runs_query");
}

// The arguments are not looked at before the throw, so even an empty chunk_hashes list fails.
Rows SQLiteBackend::get_annotation_chunk_run_counts_query(const TextList& chunk_hashes, const std::string& field,
      const std::string& source_version, const OptText& exclude_run_id) {
  not_available("get_annotation_chunk_run_counts_query");
}

Rows SQLiteBackend::get_llm_call_chunk_source_rows_query(const std::string& run_id) {
  not_available("get_llm_call_chunk_source_rows_query");
}

Rows SQLiteBackend::get_embedded_llm_nodes_for_run_query(const std::string& run_id) {
  not_available("get_embedded_llm_nodes_for_run_query");
}

std::int64_t SQLiteBackend::count_annotated_runs_for_project_query(const std::string& project_id) {
  not_available("count_annotated_runs_for_project_query");
}

Rows SQLiteBackend::get_annotated_llm_call_embedding_source_rows_query(const std::string& project_id) {
  not_available("get_annotated_llm_call_embedding_source_rows_query");
}

Rows SQLiteBackend::get_annotated_embedding_node_rows_query(const std::string& project_id,
      const std::optional<TextList>& run_ids) {
  not_available("get_annotated_embedding_node_rows_query");
}

// Throws before anything is removed or written, so no half-finished replacement can result.
void SQLiteBackend::replace_annotation_run_chunks_query(const std::string& run_id, const std::string& source_version,
      const Rows& rows) {
  not_available("replace_annotation_run_chunks_query");
}

Rows SQLiteBackend::get_labeled_annotated_run_rows_query(const std::string& project_id) {
  not_available("get_labeled_annotated_run_rows_query");
}

// None of the scores are stored or checked; the call fails whatever their values are.
void SQLiteBackend::upsert_annotation_features_query(const std::string& run_id, const std::string& algorithm_version,
      const std::string& features_json, double danger_score, double novelty_score, double interest_score,
      std::int64_t numeric_candidate_count, const std::string& created_at, const std::string& updated_at) {
  not_available("upsert_annotation_features_query");
}

void SQLiteBackend::clear_annotation_features_for_project_query(const std::string& project_id) {
  not_available("clear_annotation_features_for_project_query");
}

void SQLiteBackend::upsert_annotation_project_thresholds_query(const std::string& project_id,
      const std::string& thresholds_json, std::int64_t annotated_run_count, std::int64_t failed_run_count,
      const std::string& updated_at) {
  not_available("upsert_annotation_project_thresholds_query");
}

void SQLiteBackend::upsert_annotation_project_classifier_state_query(const std::string& project_id,
      std::int64_t annotated_run_count, std::int64_t failed_run_count, const std::string& updated_at) {
  not_available("upsert_annotation_project_classifier_state_query");
}

// Callers that treat an empty optional as "no state yet" will not take that path here, because the
// exception arrives first.
std::optional<Row> SQLiteBackend::get_annotation_project_state_query(const std::string& project_id) {
  not_available("get_annotation_project_state_query");
}

// sqlite_backend_priors.cpp has a definition of this member as well, so the two files cannot be
// linked into the same program.
std::optional<Row> SQLiteBackend::get_prior_retrieval_query(const std::string& run_id, const std::string& node_uuid) {
  not_available("get_prior_retrieval_query");
}

Rows SQLiteBackend::get_prior_retrievals_for_run_query(const std::string& run_id) {
  not_available("get_prior_retrievals_for_run_query");
}

void SQLiteBackend::add_prior_retrieval_query(const std::string& retrieval_id, const std::string& run_id,
      const std::string& node_uuid, const std::string& inherited_prior_ids_json,
      const std::string& retrieved_priors_json, const std::string& applied_priors_json,
      const std::string& rendered_priors_block, const OptText& injection_anchor_json, const OptText& model,
      const std::string& latency_tier, std::optional<std::int64_t> retrieval_latency_ms,
      const std::string& retrieval_status, const OptText& warning_message, const OptText& error_message) {
  not_available("add_prior_retrieval_query");
}

// Fails for an empty batch too, unlike delete_annotation_queue_items_query, which returns quietly
// when it has nothing to process.
void SQLiteBackend::add_prior_retrievals_query(const Rows& rows) {
  not_available("add_prior_retrievals_query");
}

Rows SQLiteBackend::get_priors_applied_for_run_query(const std::string& run_id) {
  not_available("get_priors_applied_for_run_query");
}

Rows SQLiteBackend::get_priors_applied_query(const std::string& prior_id) {
  not_available("get_priors_applied_query");
}

// Throws once for the whole call and does not visit prior_ids, so the error says nothing about
// individual priors.
void SQLiteBackend::add_priors_applied_query(const TextList& prior_ids, const std::string& run_id,
      const std::string& node_uuid, const OptText& project_id) {
  not_available("add_priors_applied_query");
}

void SQLiteBackend::save_prior_record_query(const json::Value& record) {
  not_available("save_prior_record_query");
}

// A missing record would be an empty optional; here the caller sees NotAvailableError, which keeps
// "not found" and "cannot look" apart.
std::optional<Row> SQLiteBackend::load_prior_record_query(const std::string& prior_id,
      const std::string& project_id) {
  not_available("load_prior_record_query");
}

Rows SQLiteBackend::find_prior_records_query(const std::string& project_id, const std::string& path, bool recursive) {
  not_available("find_prior_records_query");
}

// Neither true nor false is ever returned, so callers cannot read the failure as an answer about
// the record.
bool SQLiteBackend::remove_prior_record_query(const std::string& prior_id, const std::string& project_id) {
  not_available("remove_prior_record_query");
}

// No count is produced, not even 0 for a path without records.
std::int64_t SQLiteBackend::remove_prior_records_at_path_query(const std::string& project_id,
      const std::string& path) {
  not_available("remove_prior_records_at_path_query");
}

std::int64_t SQLiteBackend::relocate_prior_records_query(const std::string& project_id, const std::string& old_path,
      const std::string& new_path) {
  not_available("relocate_prior_records_query");
}

Rows SQLiteBackend::get_prior_embedding_meta_query(const std::string& project_id) {
  not_available("get_prior_embedding_meta_query");
}

// Fails before looking at either list, so active_prior_ids and embeddings need not agree for this
// error to appear.
void SQLiteBackend::sync_prior_embeddings_query(const std::string& project_id, const std::string& embedding_cache_key,
      const TextList& active_prior_ids, const Rows& embeddings) {
  not_available("sync_prior_embeddings_query");
}

// The query bytes and top_k are not validated; a top_k of 0 throws just like any other value.
Rows SQLiteBackend::query_prior_embedding_scores_query(const std::string& project_id,
      const std::string& embedding_cache_key, const Bytes& query_embedding, const std::string& base_path,
      std::int64_t top_k) {
  not_available("query_prior_embedding_scores_query");
}

void SQLiteBackend::create_folder_query(const std::string& project_id, const std::string& path) {
  not_available("create_folder_query");
}

// An empty paths list also throws, since nothing is tested before the helper is called.
void SQLiteBackend::ensure_folder_paths_query(const std::string& project_id, const TextList& paths) {
  not_available("ensure_folder_paths_query");
}

// Returning false would tell the caller that the folder is absent and might lead it to create one;
// the exception prevents that reading.
bool SQLiteBackend::folder_exists_query(const std::string& project_id, const std::string& path) {
  not_available("folder_exists_query");
}

void SQLiteBackend::delete_folder_query(const std::string& project_id, const std::string& path) {
  not_available("delete_folder_query");
}

void SQLiteBackend::relocate_folders_query(const std::string& project_id, const std::string& old_path,
      const std::string& new_path) {
  not_available("relocate_folders_query");
}

// Throws in place of an empty list, which would otherwise look like a parent without subfolders.
TextList SQLiteBackend::list_folder_paths_query(const std::string& project_id, const std::string& parent_path) {
  not_available("list_folder_paths_query");
}

}  // namespace tarnel::storage::sqlite

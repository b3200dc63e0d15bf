// The SQLite backend's prior operations: retrievals, applied priors, records,
// folders and embeddings.
#include "storage/sqlite/priors.hpp"
#include "storage/sqlite/sqlite_backend.hpp"

namespace tarnel::storage::sqlite {

namespace {

// Forwards prior, folder and embedding calls on SQLiteBackend to the priors namespace, adding
// pool_ as the first argument and returning results unchanged. The one reshaping step is in
// add_prior_retrieval_query, which packs its separate parameters into a single Row. This helper
// serves that step by turning an optional text into a json::Value: present text is wrapped, even
// when empty, and absent text becomes a default-constructed value. Errors from the priors
// functions are not caught here.
json::Value optional_value(const OptText& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

std::optional<Row> SQLiteBackend::get_prior_retrieval_query(const std::string& run_id, const std::string& node_uuid) {
  return priors::get_prior_retrieval_query(pool_, run_id, node_uuid);
}

Rows SQLiteBackend::get_prior_retrievals_for_run_query(const std::string& run_id) {
  return priors::get_prior_retrievals_for_run_query(pool_, run_id);
}

// Gathers the fourteen parameters into one named Row because the callee takes a record and not a
// long argument list. Many of them are strings, so check the argument order at call sites: a
// swapped pair compiles and ends up under the wrong key.
void SQLiteBackend::add_prior_retrieval_query(const std::string& retrieval_id, const std::string& run_id,
      const std::string& node_uuid, const std::string& inherited_prior_ids_json,
      const std::string& retrieved_priors_json, const std::string& applied_priors_json,
      const std::string& rendered_priors_block, const OptText& injection_anchor_json, const OptText& model,
      const std::string& latency_tier, std::optional<std::int64_t> retrieval_latency_ms,
      const std::string& retrieval_status, const OptText& warning_message, const OptText& error_message) {
  // The key strings are the contract with the priors function, so rename them on both sides
  // together. Absent optionals keep their key and get a default json::Value. The latency has its
  // own conditional because optional_value accepts text alone; it tests presence and not the
  // number, so a latency of 0 is kept as 0 and just a missing one becomes the default value. Both
  // branches are spelled json::Value to give the conditional a single type.
  priors::add_prior_retrieval_query(
      pool_, Row{{"retrieval_id", retrieval_id},
                 {"run_id", run_id},
                 {"node_uuid", node_uuid},
                 {"inherited_prior_ids_json", inherited_prior_ids_json},
                 {"retrieved_priors_json", retrieved_priors_json},
                 {"applied_priors_json", applied_priors_json},
                 {"rendered_priors_block", rendered_priors_block},
                 {"injection_anchor_json", optional_value(injection_anchor_json)},
                 {"model", optional_value(model)},
                 {"latency_tier", latency_tier},
                 {"retrieval_latency_ms",
                  retrieval_latency_ms ? json::Value(*retrieval_latency_ms) : json::Value()},
                 {"retrieval_status", retrieval_status},
                 {"warning_message", optional_value(warning_message)},
                 {"error_message", optional_value(error_message)}});
}

// Rows are passed on exactly as the caller built them. The packing done in
// add_prior_retrieval_query does not happen here, so the caller has to supply the keys and
// represent absent values itself.
void SQLiteBackend::add_prior_retrievals_query(const Rows& rows) { priors::add_prior_retrievals_query(pool_, rows); }

Rows SQLiteBackend::get_priors_applied_for_run_query(const std::string& run_id) {
  return priors::get_priors_applied_for_run_query(pool_, run_id);
}

// An absent project_id is passed on as absent, leaving its meaning to the callee.
Rows SQLiteBackend::get_priors_applied_query(const std::string& prior_id, const OptText& project_id) {
  return priors::get_priors_applied_query(pool_, prior_id, project_id);
}

// The last parameter is unnamed and is not forwarded, so whatever project a caller passes has no
// effect on this call.
void SQLiteBackend::add_priors_applied_query(const TextList& prior_ids, const std::string& run_id,
      const std::string& node_uuid, const OptText& /*project_id*/) {
  priors::add_priors_applied_query(pool_, prior_ids, run_id, node_uuid);
}

// The record goes down as one JSON value. Its fields are not checked or unpacked at this level.
void SQLiteBackend::save_prior_record_query(const json::Value& record) {
  priors::save_prior_record_query(pool_, record);
}

// prior_id comes first here and in remove_prior_record_query, while the path-based members start
// with project_id. Both are strings, so the wrong order would still compile.
std::optional<Row> SQLiteBackend::load_prior_record_query(const std::string& prior_id,
      const std::string& project_id) {
  return priors::load_prior_record_query(pool_, prior_id, project_id);
}

Rows SQLiteBackend::find_prior_records_query(const std::string& project_id, const std::string& path, bool recursive) {
  return priors::find_prior_records_query(pool_, project_id, path, recursive);
}

bool SQLiteBackend::remove_prior_record_query(const std::string& prior_id, const std::string& project_id) {
  return priors::remove_prior_record_query(pool_, prior_id, project_id);
}

// Hands back the callee's count, whereas the single-record removal above reports a bool.
std::int64_t SQLiteBackend::remove_prior_records_at_path_query(const std::string& project_id,
      const std::string& path) {
  return priors::remove_prior_records_at_path_query(pool_, project_id, path);
}

// The old path precedes the new one. Records and folders are relocated by separate members, and
// this call does not invoke relocate_folders_query.
std::int64_t SQLiteBackend::relocate_prior_records_query(const std::string& project_id, const std::string& old_path,
      const std::string& new_path) {
  return priors::relocate_prior_records_query(pool_, project_id, old_path, new_path);
}

Rows SQLiteBackend::get_prior_embedding_meta_query(const std::string& project_id) {
  return priors::get_prior_embedding_meta_query(pool_, project_id);
}

// The active ids and the embeddings are independent arguments. No check is made here that they
// cover the same priors, and either may be empty when it reaches the callee.
void SQLiteBackend::sync_prior_embeddings_query(const std::string& project_id, const std::string& embedding_cache_key,
      const TextList& active_prior_ids, const Rows& embeddings) {
  priors::sync_prior_embeddings_query(pool_, project_id, embedding_cache_key, active_prior_ids, embeddings);
}

// The query vector is passed as raw bytes with no decoding or length check, and top_k is not
// clamped. Scoring happens entirely below this level.
Rows SQLiteBackend::query_prior_embedding_scores_query(const std::string& project_id,
      const std::string& embedding_cache_key, const Bytes& query_embedding, const std::string& base_path,
      std::int64_t top_k) {
  return priors::query_prior_embedding_scores_query(pool_, project_id, embedding_cache_key, query_embedding,
                                                    base_path, top_k);
}

void SQLiteBackend::create_folder_query(const std::string& project_id, const std::string& path) {
  priors::create_folder_query(pool_, project_id, path);
}

// Takes a list where create_folder_query takes one path; an empty list is still forwarded.
void SQLiteBackend::ensure_folder_paths_query(const std::string& project_id, const TextList& paths) {
  priors::ensure_folder_paths_query(pool_, project_id, paths);
}

bool SQLiteBackend::folder_exists_query(const std::string& project_id, const std::string& path) {
  return priors::folder_exists_query(pool_, project_id, path);
}

void SQLiteBackend::delete_folder_query(const std::string& project_id, const std::string& path) {
  priors::delete_folder_query(pool_, project_id, path);
}

// Mirrors relocate_prior_records_query in argument order but returns nothing, so callers get no
// count of what moved.
void SQLiteBackend::relocate_folders_query(const std::string& project_id, const std::string& old_path,
      const std::string& new_path) {
  priors::relocate_folders_query(pool_, project_id, old_path, new_path);
}

// Returns plain paths as a TextList and not Rows, so there are no column names to look up in the
// result.
TextList SQLiteBackend::list_folder_paths_query(const std::string& project_id, const std::string& parent_path) {
  return priors::list_folder_paths_query(pool_, project_id, parent_path);
}

}  // namespace tarnel::storage::sqlite

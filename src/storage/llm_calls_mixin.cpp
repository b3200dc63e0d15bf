/*
 * Forwards the facade's LLM-call operations to the matching queries of the current backend. Most
 * arguments and results pass through untouched; the exceptions are overwritten payloads, which go
 * through the blob store first, and the prefix search, whose rows are reduced to node ids. Nothing
 * is cached here, so each call asks the backend again.
 */
#include "storage/llm_calls_mixin.hpp"

#include "storage/blob_store.hpp"

namespace tarnel::storage {

namespace {

// No value and empty text skip the blob store and reach the backend as they are, so the two stay
// distinguishable there.
OptText referenced(const OptText& payload) {
  if (!payload || payload->empty()) return payload;
  return externalize(*payload);
}

}  // namespace

Rows LlmCallsMixin::get_llm_calls_for_run(const std::string& run_id) {
  return backend()->get_llm_calls_for_run_query(run_id);
}

Rows LlmCallsMixin::get_llm_call_metadata_for_run(const std::string& run_id) {
  return backend()->get_llm_call_metadata_for_run_query(run_id);
}

std::optional<Row> LlmCallsMixin::get_llm_call_full(const std::string& run_id, const std::string& node_uuid) {
  return backend()->get_llm_call_full_query(run_id, node_uuid);
}

void LlmCallsMixin::set_overwritten_llm_call(const std::string& run_id, const std::string& node_uuid,
                                             const OptText& overwritten_input, const OptText& overwritten_output) {
  // Both columns go in one query, and a side without a value is still passed on as none rather
  // than left out.
  backend()->set_overwritten_llm_call_query(run_id, node_uuid, referenced(overwritten_input),
                                            referenced(overwritten_output));
}

void LlmCallsMixin::clear_overwritten_llm_call(const std::string& run_id, const std::string& node_uuid) {
  backend()->clear_overwritten_llm_call_query(run_id, node_uuid);
}

void LlmCallsMixin::update_llm_call_embeddings(const std::string& run_id, const std::string& node_uuid,
                                               const EmbeddingUpdate& update) {
  // Every field is handed over, set or not, so a caller who means to change one embedding must
  // fill in the other too if it is to be kept.
  backend()->update_llm_call_embeddings_query(run_id, node_uuid, update.retrieval_input_embedding,
                                              update.output_embedding, update.embedding_model_id,
                                              update.embedding_source_version, update.sync_vector_rows);
}

void LlmCallsMixin::set_annotation_focus_for_run(const std::string& run_id, const TextList& focused_node_uuids) {
  backend()->set_annotation_focus_for_run_query(run_id, focused_node_uuids);
}

TextList LlmCallsMixin::find_node_uuids_by_prefix(const std::string& run_id, const std::string& prefix) {
  TextList node_uuids;
  for (const Row& row : backend()->find_node_uuids_by_prefix_query(run_id, prefix)) {
    // A row that yields no node_uuid text is skipped; the others keep the order of the query.
    if (auto node_uuid = row_text(row, "node_uuid")) node_uuids.push_back(std::move(*node_uuid));
  }
  return node_uuids;
}

Rows LlmCallsMixin::get_tokens_timeseries(const std::string& project_id, const std::string& time_from,
                                          const std::string& time_to, std::int64_t bucket_seconds) {
  // The user comes from the facade itself, not from an argument, so a caller of this method cannot
  // pick another one.
  return backend()->get_tokens_timeseries_query(project_id, time_from, time_to, bucket_seconds, user_id());
}

}  // namespace tarnel::storage

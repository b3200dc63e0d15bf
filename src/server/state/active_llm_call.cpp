/*
 * Turns one recorded LLM call into the two row shapes other code reads, and keeps the size counts
 * those rows report. The rows do not measure the texts. They copy counts cached by the update
 * methods, so whoever assigns input_json or output_json has to call the matching update before the
 * next row is built, or the row carries the old size. Fields without a value become JSON null, so
 * the key set stays the same.
 */
#include "server/state/active_llm_call.hpp"

#include "common/unicode.hpp"

namespace tarnel::server {
namespace {

template <class T>
json::Value optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return json::Value(*value);
}

}  // namespace

storage::Row ActiveLlmCall::to_row() const {
  storage::Row row = storage::Row::object();
  row["run_id"] = run_id;
  row["node_uuid"] = node_uuid;
  row["input_json"] = input_json;
  row["input_size"] = input_size_;
  row["output_json"] = optional_value(output_json);
  // Null here means no output yet; an output that is present but empty gives 0.
  row["output_size"] = output_json ? json::Value(output_size_) : nullptr;
  row["label"] = optional_value(label);
  row["api_type"] = api_type;
  row["node_kind"] = optional_value(node_kind);
  row["prompt_suffix_json"] = prompt_suffix_json;
  row["retrieval_input"] = optional_value(retrieval_input);
  row["retrieval_input_embedding"] = storage::bytes_value(retrieval_input_embedding);
  row["output_embedding"] = storage::bytes_value(output_embedding);
  row["embedding_model_id"] = optional_value(embedding_model_id);
  row["embedding_source_version"] = optional_value(embedding_source_version);
  row["stack_trace"] = optional_value(stack_trace);
  row["status"] = status;
  row["annotation_focus"] = annotation_focus;
  row["latency_seconds"] = optional_value(latency_seconds);
  row["error"] = optional_value(error);
  row["input_tokens"] = optional_value(input_tokens);
  row["output_tokens"] = optional_value(output_tokens);
  row["timestamp"] = timestamp;
  row["llm_verdict"] = nullptr;
  row["overwritten_input"] = optional_value(overwritten_input);
  row["overwritten_output"] = optional_value(overwritten_output);
  row["model_provider"] = model_provider;
  return row;
}

storage::Row ActiveLlmCall::to_metadata_row() const {
  storage::Row row = storage::Row::object();
  row["node_uuid"] = node_uuid;
  row["input_size"] = input_size_;
  // Unlike the full row, a missing output counts as 0, so this key is always a number.
  row["output_size"] = output_json ? output_size_ : 0;
  row["api_type"] = api_type;
  row["node_kind"] = optional_value(node_kind);
  row["label"] = optional_value(label);
  row["timestamp"] = timestamp;
  row["status"] = status;
  row["latency_seconds"] = optional_value(latency_seconds);
  row["error"] = optional_value(error);
  row["annotation_focus"] = annotation_focus;
  return row;
}

void ActiveLlmCall::update_sizes() {
  update_input_size();
  update_output_size();
}

// A two-byte UTF-8 character such as "é" adds 1, not 2.
void ActiveLlmCall::update_input_size() { input_size_ = static_cast<std::int64_t>(unicode::length(input_json)); }

// Dropping the output resets the count to 0, so no earlier size lingers.
void ActiveLlmCall::update_output_size() {
  output_size_ = output_json ? static_cast<std::int64_t>(unicode::length(*output_json)) : 0;
}

}  // namespace tarnel::server

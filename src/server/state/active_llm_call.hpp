#pragma once
// One LLM call of a live run, and its row: the 27-key record that the flush
// upserts, that route handlers read for live runs and that graph payloads join.
#include <cstdint>
#include <optional>
#include <string>

#include "storage/rows.hpp"

namespace tarnel::server {

inline constexpr const char* kCallInFlight = "in_flight";

struct ActiveLlmCall {
  std::string run_id;
  std::string node_uuid;
  std::string input_json;
  std::string api_type;
  std::optional<std::string> stack_trace;
  std::optional<std::string> node_kind;
  std::string prompt_suffix_json = "[]";
  std::optional<std::string> retrieval_input;
  std::string status = kCallInFlight;
  std::optional<std::string> output_json;
  std::optional<std::string> error;  // node error object as JSON text
  std::optional<double> latency_seconds;
  std::optional<std::string> label;
  std::string timestamp;  // UTC "%Y-%m-%d %H:%M:%S"
  std::optional<std::string> overwritten_input;   // always none while live
  std::optional<std::string> overwritten_output;  // always none while live
  std::string model_provider;
  std::optional<std::int64_t> input_tokens;   // always none while live
  std::optional<std::int64_t> output_tokens;  // always none while live
  int annotation_focus = 0;
  std::optional<storage::Bytes> retrieval_input_embedding;
  std::optional<storage::Bytes> output_embedding;
  std::optional<std::string> embedding_model_id;
  std::optional<std::string> embedding_source_version;
  std::int64_t version = 0;  // change counter; not part of the row
  std::size_t order = 0;     // position among the run's calls by first prepare; not part of the row

  // The LLM call row. Sizes count code points, not bytes.
  storage::Row to_row() const;
  // The row without its payload texts, as the store's metadata query gives it:
  // node_uuid, input_size, output_size, api_type, node_kind, label, timestamp,
  // status, latency_seconds, error, annotation_focus.
  storage::Row to_metadata_row() const;
  // Recounts the sizes after input_json or output_json changed.
  void update_sizes();
  // Only the size of the payload that changed, so a finalize that keeps the
  // prepared input does not count it again.
  void update_input_size();
  void update_output_size();

 private:
  // Code points of input_json and output_json, counted once per change rather
  // than on every row a graph push reads.
  std::int64_t input_size_ = 0;
  std::int64_t output_size_ = 0;
};

}  // namespace tarnel::server

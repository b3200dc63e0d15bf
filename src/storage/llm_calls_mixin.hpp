#pragma once
// The LLM-call operations of the storage facade. Call rows are created and
// rewritten whole only by the active-run flush; these operations read them and
// change single columns (overwrites, embeddings, annotation focus).
//
// Reads return payload texts as stored, large-string references included; every
// size read is the stored size, else the stored text's length, else 0. Writes to a
// call or run that does not exist change nothing and report nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "storage/backend_source.hpp"
#include "storage/rows.hpp"

namespace tarnel::storage {

class LlmCallsMixin : public virtual BackendSource {
 public:
  // The run's calls ordered by timestamp, then node id: node_uuid, input_json,
  // input_size, output_json, output_size, api_type, node_kind, prompt_suffix_json,
  // retrieval_input, label, timestamp, status, latency_seconds, error,
  // annotation_focus.
  Rows get_llm_calls_for_run(const std::string& run_id);
  // The same without the payload texts, prompt suffix and retrieval input.
  Rows get_llm_call_metadata_for_run(const std::string& run_id);
  // One call with every column the node detail, replay and trace tools read.
  std::optional<Row> get_llm_call_full(const std::string& run_id, const std::string& node_uuid);

  // Stores the user's edited input and the replayed output, each referenced when
  // it is non-empty text.
  void set_overwritten_llm_call(const std::string& run_id, const std::string& node_uuid,
                                const OptText& overwritten_input, const OptText& overwritten_output);
  void clear_overwritten_llm_call(const std::string& run_id, const std::string& node_uuid);

  struct EmbeddingUpdate {
    std::optional<Bytes> retrieval_input_embedding;  // none clears
    std::optional<Bytes> output_embedding;
    OptText embedding_model_id;
    OptText embedding_source_version;
    bool sync_vector_rows = false;  // accepted; no backend uses it
  };
  void update_llm_call_embeddings(const std::string& run_id, const std::string& node_uuid,
                                  const EmbeddingUpdate& update);

  // The listed calls of the run get focus 1, all its other calls 0.
  void set_annotation_focus_for_run(const std::string& run_id, const TextList& focused_node_uuids);

  // Node ids of the run whose id without dashes starts with `prefix` (already
  // lower-cased, without dashes), oldest first.
  TextList find_node_uuids_by_prefix(const std::string& run_id, const std::string& prefix);

  // Token sums of LLM calls of the project's top-level runs, bucketed by their
  // run's timestamp: rows {bucket_start, input_tokens, output_tokens}.
  Rows get_tokens_timeseries(const std::string& project_id, const std::string& time_from,
                             const std::string& time_to, std::int64_t bucket_seconds);
};

}  // namespace tarnel::storage

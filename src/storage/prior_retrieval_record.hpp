#pragma once
// The priors retrieved and applied for one LLM call, as the run server hands it
// to the store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::storage {

struct PriorRetrievalRecord {
  std::string retrieval_id;
  std::string run_id;
  std::string node_uuid;  // the LLM call node
  std::vector<std::string> inherited_prior_ids;  // already in the prompt from an earlier block
  json::Value retrieved_priors = json::Value::array();  // list of objects, as the retrieval shaped them
  json::Value applied_priors = json::Value::array();    // list of objects, each with at least "prior_id"
  std::string rendered_priors_block;
  std::optional<json::Value> injection_anchor;  // object: where the block was injected
  std::optional<std::string> model;
  std::string latency_tier = "MEDIUM";      // "LOW" or "MEDIUM"
  std::optional<std::int64_t> retrieval_latency_ms;
  std::string retrieval_status = "pending";  // "pending", "complete" or "failed"
  std::optional<std::string> warning_message;
  std::optional<std::string> error_message;
  std::optional<std::string> created_at;  // UTC "%Y-%m-%d %H:%M:%S"

  bool operator==(const PriorRetrievalRecord&) const = default;
};

}  // namespace tarnel::storage

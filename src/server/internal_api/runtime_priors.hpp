#pragma once
// The seam to runtime prior preparation: retrieving priors for an intercepted
// LLM call and injecting a priors block into one of its prompt fields. The
// priors service installs a preparer; until one is installed no call is
// prepared with priors (nothing is retrieved, nothing injected).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::server {

// The six api types whose requests can carry injected priors.
bool is_runtime_prior_api_type(std::string_view api_type);

struct PriorPreparationResult {
  std::string executed_input_json;  // the input envelope to send and record
  json::Value prepared_raw_input;   // the captured request after injection
  std::string prompt_suffix_json;
  // The call's prior runtime metadata: status, injection_anchor,
  // warning_message, retrieval_id, raw_context, inherited_prior_ids,
  // retrieved_priors, applied_priors, rendered_priors_block, model,
  // latency_tier, retrieval_latency_ms, retrieval_status, error_message.
  json::Value metadata = json::Value::object();
};

struct PriorPreparationRequest {
  std::string run_id;
  std::string input_json;
  std::string api_type;
  std::string project_id;
  std::optional<std::string> settings_user_id;
};

// Absorbs every retrieval problem into the metadata; throws only for an input
// that is not a JSON object with a "raw" member.
using RuntimePriorPreparer = std::function<PriorPreparationResult(const PriorPreparationRequest&)>;

// Installs (or, with an empty function, removes) the preparer. Thread-safe.
void set_runtime_prior_preparer(RuntimePriorPreparer preparer);
// The installed preparer, or an empty function.
RuntimePriorPreparer runtime_prior_preparer();

// The prior retrieval payload recorded for the call: the metadata's twelve
// persisted members ("rendered_priors_block" "" when missing; status and
// raw_context left out).
json::Value build_prior_metadata_persistence_payload(const json::Value& metadata);

}  // namespace tarnel::server

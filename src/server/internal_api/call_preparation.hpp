#pragma once
// Preparing an intercepted call before it goes to its provider: the node gets
// its id and kind, an LLM call its prompt suffix and retrieval input (and, with
// runtime priors, a possibly rewritten input), and the call is recorded
// "in_flight" in the run's live state. Shared by the prepare route and the
// Claude Code proxy.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::server {

class ServerState;
class PromptPrefixIndex;
struct PairDigest;

struct PreparedRecordedCall {
  std::optional<json::Value> input_dict;  // filled by the Claude Code proxy
  std::optional<json::Value> input_raw;   // the request after priors injection, only when priors were prepared
  std::string node_uuid;
  std::string input_json;  // the recorded input the call will be finalized with
  std::string run_id;
  std::optional<std::string> stack_trace;
  std::optional<std::string> node_kind;
  std::string prompt_suffix_json = "[]";
  std::optional<std::string> retrieval_input;
  double started_at = 0;  // monotonic seconds when the prepared call was built
  std::optional<double> latency_seconds;
};

struct PrepareCallArguments {
  std::string run_id;
  std::string input_json;
  std::string api_type;
  std::optional<std::string> stack_trace;
  std::optional<std::string> node_uuid;
  std::optional<std::string> node_kind;
  std::string prompt_suffix_json = "[]";
  bool prepare_runtime_priors = false;
};

// Throws RouteFailure 409 "Run is not active: {run_id}" (also when the run ends
// during the preparation) or 400 "Run is missing project scope." (runtime priors
// for a run without a project). The prompt suffix and retrieval input are best
// effort: a failure is logged and leaves the default. With runtime priors an
// input that is not a JSON object with "raw" fails (RecordedInputError).
//
// Reading the input ahead for finalize (`PreparedInputCache`) changes no answer:
// given `read_ahead_later`, that work is put there for the caller to run after
// answering (finalize reads the input itself when it comes first); without, it is
// done here.
PreparedRecordedCall prepare_recorded_llm_call(ServerState& state, const PrepareCallArguments& arguments,
                                               std::function<void()>* read_ahead_later = nullptr);

// Keeps the run's prompt prefix index in step with a call's recorded input:
// an "llm" call's content pairs are recorded, any other call is forgotten.
// `content_digests` are those of the input already cleaned, when the caller has them.
void index_call_prompt(PromptPrefixIndex& index, const std::string& node_uuid,
                       const std::optional<std::string>& node_kind, const std::string& input_json,
                       std::string_view api_type, const std::vector<PairDigest>* content_digests = nullptr);

}  // namespace tarnel::server

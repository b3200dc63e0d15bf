#include "server/internal_api/call_preparation.hpp"

#include <spdlog/logger.h>

#include "common/random_uuid.hpp"
#include "common/type_name.hpp"
#include "common/unicode.hpp"
#include "server/internal_api/call_prompt_fields.hpp"
#include "server/internal_api/runtime_priors.hpp"
#include "server/recording/node_semantics.hpp"
#include "server/runner_api/route_failure.hpp"
#include "server/runner_api/run_access.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {
namespace {

void log_failure(ServerState& state, const char* what, const std::exception& failure) {
  if (const auto& log = state.logger()) log->error("{}\n{}: {}", what, exception_type_name(failure), failure.what());
}

}  // namespace

PreparedRecordedCall prepare_recorded_llm_call(ServerState& state, const PrepareCallArguments& arguments) {
  const std::string& run_id = arguments.run_id;
  if (!state.has_active_run(run_id)) throw run_not_active(run_id);

  PreparedRecordedCall call;
  call.run_id = run_id;
  call.node_uuid = arguments.node_uuid ? *arguments.node_uuid : random_uuid4();
  call.node_kind = arguments.node_kind ? *arguments.node_kind
                                       : recording::get_node_kind_from_input(arguments.input_json, arguments.api_type);
  call.stack_trace = arguments.stack_trace;
  call.input_json = arguments.input_json;
  call.prompt_suffix_json = arguments.prompt_suffix_json;
  const bool is_llm = call.node_kind == recording::node_kind::kLlm;

  if (is_llm) {
    try {
      const auto rows = state.get_active_llm_call_rows(run_id);
      call.prompt_suffix_json = compute_prompt_suffix_json_for_run(run_id, arguments.input_json, arguments.api_type,
                                                                   rows.value_or(std::vector<json::Value>{}));
    } catch (const std::exception& failure) {
      log_failure(state, "Failed to compute LLM-call prompt suffix", failure);
    }
  }

  std::optional<json::Value> prior_metadata;
  const RuntimePriorPreparer preparer = runtime_prior_preparer();
  const bool wants_priors = arguments.prepare_runtime_priors && is_llm && is_runtime_prior_api_type(arguments.api_type);
  if (wants_priors) {
    const auto scope = state.get_active_scope(run_id);
    if (!scope) throw run_not_active(run_id);
    const RunScope run_scope = read_scope(*scope);
    if (!run_scope.project_id || unicode::py_strip(*run_scope.project_id).empty()) {
      throw RouteFailure(400, "Run is missing project scope.");
    }
    if (preparer) {
      PriorPreparationResult prepared = preparer({run_id, arguments.input_json, arguments.api_type,
                                                  *run_scope.project_id, run_scope.user_id});
      call.input_json = std::move(prepared.executed_input_json);
      call.input_raw = std::move(prepared.prepared_raw_input);
      if (prepared.metadata.contains("raw_context") && prepared.metadata["raw_context"].is_string()) {
        call.retrieval_input = prepared.metadata["raw_context"].get<std::string>();
      }
      prior_metadata = std::move(prepared.metadata);
    } else {
      // Without a priors service the call goes out as captured; an input that
      // the service could not have read is still refused, as it would be.
      clean_recorded_input(arguments.input_json, arguments.api_type);
    }
  }
  if (is_llm && !prior_metadata) {
    try {
      call.retrieval_input = compute_llm_call_retrieval_input_json(call.input_json, arguments.api_type);
    } catch (const std::exception& failure) {
      log_failure(state, "Failed to compute LLM-call retrieval input", failure);
    }
  }
  call.started_at = monotonic_seconds();

  PreparedCallFields fields;
  fields.node_uuid = call.node_uuid;
  fields.input_json = call.input_json;
  fields.api_type = arguments.api_type;
  fields.stack_trace = call.stack_trace;
  fields.node_kind = call.node_kind;
  fields.prompt_suffix_json = call.prompt_suffix_json;
  fields.retrieval_input = call.retrieval_input;
  fields.label = recording::get_node_label_from_input(call.input_json, arguments.api_type);
  if (!state.record_prepared_llm_call(run_id, std::move(fields))) throw run_not_active(run_id);
  if (prior_metadata &&
      !state.record_active_prior_metadata(run_id, call.node_uuid,
                                          build_prior_metadata_persistence_payload(*prior_metadata))) {
    throw run_not_active(run_id);
  }
  return call;
}

}  // namespace tarnel::server

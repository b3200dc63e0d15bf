#include "server/internal_api/call_finalization.hpp"

#include <memory>

#include "common/logging.hpp"
#include "server/push/push_hub.hpp"
#include "server/recording/node_error.hpp"
#include "server/recording/node_semantics.hpp"
#include "server/recording/node_update.hpp"
#include "server/recording/wrapped_payload.hpp"
#include "server/internal_api/call_preparation.hpp"
#include "server/internal_api/prepared_input_cache.hpp"
#include "server/internal_api/prompt_prefix_index.hpp"
#include "server/runner_api/run_caches.hpp"
#include "server/runner_api/route_failure.hpp"
#include "server/runner_api/runner_handlers.hpp"
#include "server/state/background_jobs.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {
namespace {

// What finalize needs of the prepared call, read without copying its payloads.
struct PreparedCall {
  std::string api_type;
  std::optional<std::string> node_kind;
  std::optional<std::string> retrieval_input;
  std::optional<std::string> stack_trace;
  std::optional<std::string> input_json;  // only when the request brings none
  bool same_input = true;                 // the request's input is the prepared one
};

std::optional<PreparedCall> read_prepared_call(ServerState& state, const FinalizeCallRequest& request) {
  PreparedCall prepared;
  const bool found = state.read_active_llm_call(request.run_id, request.node_uuid, [&](const ActiveLlmCall& call) {
    prepared.api_type = call.api_type;
    prepared.node_kind = call.node_kind;
    prepared.retrieval_input = call.retrieval_input;
    prepared.stack_trace = call.stack_trace;
    if (request.input_json) {
      prepared.same_input = *request.input_json == call.input_json;
    } else {
      prepared.input_json = call.input_json;
    }
  });
  return found ? std::optional(std::move(prepared)) : std::nullopt;
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// What the call's graph node is made of, owned apart from the request so that the
// node can be added after the answer.
struct GraphNodeWork {
  std::string run_id;
  std::string node_uuid;
  std::string api_type;
  std::string node_kind;
  std::string status;
  std::optional<std::string> retrieval_input;
  std::optional<std::string> output_json;
  std::optional<std::string> stack_trace;
  std::optional<double> latency_seconds;
  PreparedInputCache::Payload reading;  // what prepare read of the input, else:
  std::optional<recording::WrappedPayload> input;
  recording::WrappedPayload output;
  std::optional<json::Value> error;
};

// Asks for the call's embeddings and adds its node to the live graph.
void add_graph_node(ServerState& state, GraphNodeWork& node) {
  state.jobs().request_llm_call_embeddings(node.run_id, node.node_uuid, node.node_kind, node.status,
                                           node.retrieval_input, node.output_json);
  // A run that ended meanwhile has no caches: it gets no node and keeps no
  // matching data.
  if (const auto caches = run_caches(state, node.run_id)) {
    if (node.reading && !caches->matcher->can_use(*node.reading->facts.matching)) {
      // The matcher was cleared since prepare read the input: read the recorded one.
      node.reading = nullptr;
      state.read_active_llm_call(node.run_id, node.node_uuid, [&](const ActiveLlmCall& call) {
        node.input = recording::load_wrapped_payload(call.input_json);
      });
      if (!node.input) return;  // the run has ended
    }
    const recording::InputFacts facts =
        node.reading ? node.reading->facts : recording::read_input_facts(*caches->matcher, *node.input, node.api_type);
    const json::Value message = recording::build_graph_node_update(
        *caches->matcher,
        {.run_id = node.run_id,
         .node_uuid = node.node_uuid,
         .output_json = std::move(node.output_json),
         .api_type = node.api_type,
         .stack_trace = std::move(node.stack_trace),
         .latency_seconds = node.latency_seconds,
         .node_kind = node.node_kind,
         .with_payload_texts = false},
        facts, node.output, node.error);
    node.input.reset();
    for (const auto& target : handle_recorded_call_node(state, message)) state.push().schedule_graph_update(target);
  }
}

}  // namespace

std::string finalize_recorded_llm_call(ServerState& state, const FinalizeCallRequest& request,
                                       std::function<void()>* graph_node_later) {
  const std::string& run_id = request.run_id;
  const auto prepared = read_prepared_call(state, request);
  if (!prepared) throw RouteFailure(404, "Active LLM call not found for run " + run_id + ": " + request.node_uuid);

  const std::optional<std::string> api_type = non_empty(request.api_type) ? request.api_type : prepared->api_type;
  if (!non_empty(api_type)) throw RouteFailure(400, "finalize requires api_type");
  const auto& input_json = request.input_json ? request.input_json : prepared->input_json;
  // The input is read once for its kind, provider and graph node: by prepare,
  // when this is the text it read for this api type, else here.
  const auto prepare_caches = run_caches(state, run_id);
  PreparedInputCache::Payload reading =
      prepare_caches && input_json ? prepare_caches->prepared_inputs->take(request.node_uuid, *input_json) : nullptr;
  if (reading && (reading->api_type != *api_type || !prepare_caches->matcher->can_use(*reading->facts.matching))) {
    reading = nullptr;
  }
  std::optional<recording::WrappedPayload> input;
  if (!reading) input = recording::load_wrapped_payload(input_json);
  const std::string node_kind = non_empty(request.node_kind) ? *request.node_kind
                                : reading                    ? reading->facts.kind
                                                             : recording::node_kind_from_raw(input->raw, *api_type);

  // The output envelope is read once, for the error and the graph node.
  const bool has_output = request.output_json && !request.output_json->empty();
  recording::WrappedPayload output = has_output ? recording::load_wrapped_payload(request.output_json)
                                                      : recording::WrappedPayload{json::Value::object(), json::Value::object()};
  std::optional<json::Value> error;
  if (non_empty(request.error_json)) {
    error = json::parse_tolerant(*request.error_json);  // text that is not JSON fails the request
  } else {
    error = recording::node_error_from_raw_output(output.raw, *api_type);
  }
  std::optional<std::string> error_text = request.error_json;
  if (!error_text && error) error_text = recording::node_error_json(*error);
  const std::string status = non_empty(request.status) ? *request.status : recording::is_node_error(error) ? "error" : "success";

  if (request.prior_metadata) {
    if (!state.record_active_prior_metadata(run_id, request.node_uuid, *request.prior_metadata)) {
      throw RouteFailure(404, "Active run not found for prior metadata: " + run_id);
    }
  }
  const auto retrieval_input = request.retrieval_input ? request.retrieval_input : prepared->retrieval_input;
  const std::string provider = reading ? reading->provider : recording::model_provider_from_raw(*api_type, input->raw);

  FinalizeCall fields;
  fields.node_uuid = request.node_uuid;
  fields.api_type = api_type;
  // The recorded input stays when the request echoes it.
  if (!prepared->same_input || !request.input_json) fields.input_json = input_json;
  fields.output_json = request.output_json;
  fields.status = status;
  fields.latency_seconds = request.latency_seconds;
  fields.error_json = error_text;
  fields.stack_trace = request.stack_trace;
  fields.node_kind = node_kind;
  fields.prompt_suffix_json = request.prompt_suffix_json;
  fields.retrieval_input = retrieval_input;
  fields.clear_output = request.clear_output;
  if (!provider.empty()) fields.model_provider = provider;
  if (!state.finalize_active_llm_call(run_id, fields)) {
    throw RouteFailure(404, "Active run not found for finalize: " + run_id);
  }

  if (!prepared->same_input || *api_type != prepared->api_type || node_kind != prepared->node_kind) {
    if (const auto caches = run_caches(state, run_id)) {
      index_call_prompt(*caches->prompt_prefixes, request.node_uuid, node_kind, input_json.value_or(""), *api_type);
    }
  }

  auto node = std::make_shared<GraphNodeWork>(GraphNodeWork{
      .run_id = run_id,
      .node_uuid = request.node_uuid,
      .api_type = *api_type,
      .node_kind = node_kind,
      .status = status,
      .retrieval_input = retrieval_input,
      .output_json = std::move(fields.output_json),  // the call's record has taken its copy
      .stack_trace = request.stack_trace ? request.stack_trace : prepared->stack_trace,
      .latency_seconds = request.latency_seconds,
      .reading = std::move(reading),
      .input = std::move(input),
      .output = std::move(output),
      .error = std::move(error)});
  if (graph_node_later == nullptr) {
    add_graph_node(state, *node);
    return status;
  }
  *graph_node_later = [&state, node] {
    try {
      add_graph_node(state, *node);
    } catch (const std::exception& failure) {
      logging::log_failure(state.logger(),
                           "Failed to add the graph node of call " + node->node_uuid + " of run " + node->run_id, failure);
    }
  };
  return status;
}

}  // namespace tarnel::server

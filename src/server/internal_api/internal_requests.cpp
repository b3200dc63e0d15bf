/*
 * Turns the JSON bodies of the internal API's prepare, finalize, run-id and proxy-client requests
 * into typed request structs. Each reader function wraps the body in its own BodyReader, pulls the
 * fields out by name, calls finish() once after the last field and only then returns the struct.
 * No server state is touched here, and prepare and finalize share one list of node kinds, so both
 * accept the same ones.
 */
#include "server/internal_api/internal_requests.hpp"

#include "server/runner_api/body_reader.hpp"

namespace tarnel::server {
namespace {

// What a call row can hold: any other kind or status would fail the run's
// flush, and with it the writing of every other call of the run.
std::optional<std::string> read_node_kind(BodyReader& reader) {
  return reader.optional_choice("node_kind", {"llm", "tool", "mcp"});
}

}  // namespace

PrepareCallRequest read_prepare_call_request(std::string_view body) {
  BodyReader reader(body);
  PrepareCallRequest request;
  request.run_id = reader.required_text("run_id");
  // May stay unset: prepare_recorded_llm_call makes a random id when it is given none or an empty
  // one.
  request.node_uuid = reader.optional_text("node_uuid");
  request.input_json = reader.required_text("input_json");
  request.api_type = reader.required_text("api_type");
  request.stack_trace = reader.optional_text("stack_trace");
  // A given kind wins during preparation; without one the kind is derived from the input's "raw"
  // member.
  request.node_kind = read_node_kind(reader);
  // An explicit null keeps the default: the suffix is text in every later step.
  request.prompt_suffix_json = reader.optional_text("prompt_suffix_json", std::string("[]")).value_or("[]");
  request.prepare_runtime_priors = reader.boolean("prepare_runtime_priors", false);
  reader.finish();
  return request;
}

FinalizeCallRequest read_finalize_call_request(std::string_view body) {
  BodyReader reader(body);
  FinalizeCallRequest request;
  request.run_id = reader.required_text("run_id");
  request.node_uuid = reader.required_text("node_uuid");
  // Optional at this stage, but finalize_recorded_llm_call refuses a call without it with 400
  // "finalize requires api_type".
  request.api_type = reader.optional_text("api_type");
  request.status = reader.optional_choice("status", {"in_flight", "success", "error"});
  request.input_json = reader.optional_text("input_json");
  request.output_json = reader.optional_text("output_json");
  request.error_json = reader.optional_text("error_json");
  request.stack_trace = reader.optional_text("stack_trace");
  request.node_kind = read_node_kind(reader);
  // Unlike in prepare, no "[]" is filled in, so a suffix that was not sent stays distinct from an
  // empty one.
  request.prompt_suffix_json = reader.optional_text("prompt_suffix_json");
  request.retrieval_input = reader.optional_text("retrieval_input");
  request.latency_seconds = reader.optional_real("latency_seconds");
  request.clear_output = reader.boolean("clear_output", false);
  request.prior_metadata = reader.optional_object("prior_metadata");
  reader.finish();
  return request;
}

RunIdRequest read_run_id_request(std::string_view body) {
  BodyReader reader(body);
  RunIdRequest request{reader.required_text("run_id")};
  reader.finish();
  return request;
}

RegisterProxyClientRequest read_register_proxy_client_request(std::string_view body) {
  BodyReader reader(body);
  RegisterProxyClientRequest request;
  request.run_id = reader.required_text("run_id");
  request.client_id = reader.required_text("client_id");
  request.upstream_base_url = reader.required_text("upstream_base_url");
  // The only field of this request that may be left out.
  request.stack_trace = reader.optional_text("stack_trace");
  reader.finish();
  return request;
}

}  // namespace tarnel::server

#include "server/internal_api/internal_routes.hpp"

#include <cstdlib>

#include "common/py_url.hpp"
#include "server/auth/auth.hpp"
#include "server/internal_api/call_finalization.hpp"
#include "server/internal_api/call_preparation.hpp"
#include "server/internal_api/internal_requests.hpp"
#include "server/internal_api/runtime_priors.hpp"
#include "server/runner_api/route_answers.hpp"
#include "server/runner_api/route_failure.hpp"
#include "server/runner_api/run_access.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {
namespace {

using http::Request;
using http::Response;

// Answered while the priors, annotation and model services are not part of the
// server: nothing is retrieved, queued or computed.
constexpr const char* kPriorsUnavailable = "Priors are not available on this server.";
constexpr const char* kAnnotationUnavailable = "Annotation evaluation is not available on this server.";
constexpr const char* kModelsUnavailable = "Model services are not available on this server.";

// A recorded call's prepare and finalize touch only the run's state in memory;
// with a small body and no login to look up they take a fraction of a
// millisecond, less than handing them to a worker and back. A priors service
// may call out over the network, so prepare goes to a worker while one is
// installed.
constexpr std::size_t kInlineRecordingBodyBytes = 16 * 1024;

bool small_local_request(const http::Request& request) {
  if (request.body.size() > kInlineRecordingBodyBytes) return false;
  try {
    return auth::is_local_auth_mode();
  } catch (const auth::AuthConfigError&) {
    return false;  // the worker answers with the configuration error
  }
}

bool cheap_prepare(const http::Request& request) {
  return small_local_request(request) && !runtime_prior_preparer();
}

bool is_web_base_url(const std::string& url) {
  try {
    const auto parsed = py_url::urlparse(url);
    return (parsed.scheme == "http" || parsed.scheme == "https") && parsed.hostname().has_value();
  } catch (const py_url::UrlError&) {
    return false;
  }
}

// The scope behind the priors routes: 404 without a run, 400 without a project.
void require_priors_scope(ServerState& state, const std::string& run_id, const char* missing_project) {
  const auto scope = lookup_run_scope(state, run_id);
  if (!scope) throw RouteFailure(404, "Run not found: " + run_id);
  if (!scope->project_id || scope->project_id->empty()) throw RouteFailure(400, missing_project);
}

void add_priors_route(http::Router& router, ServerState& state, const char* path, const char* missing_project) {
  add_agent_route(router, path, [&state, missing_project](Request& request) {
    const auto body = read_run_id_request(request.body);
    check_run_access(state, request, body.run_id, false);
    require_priors_scope(state, body.run_id, missing_project);
    return http::detail_response(503, kPriorsUnavailable);
  });
}

}  // namespace

void add_internal_routes(http::Router& router, ServerState& state) {
  add_agent_route(router, "/internal/runner/llm/prepare", [&state](Request& request) {
    const auto body = read_prepare_call_request(request.body);
    check_run_access(state, request, body.run_id, true);
    std::function<void()> read_ahead;
    const PreparedRecordedCall call = prepare_recorded_llm_call(
        state, {.run_id = body.run_id,
                .input_json = body.input_json,
                .api_type = body.api_type,
                .stack_trace = body.stack_trace,
                .node_uuid = body.node_uuid,
                .node_kind = body.node_kind,
                .prompt_suffix_json = body.prompt_suffix_json,
                .prepare_runtime_priors = body.prepare_runtime_priors},
        &read_ahead);
    json::Value answer = json::Value::object();
    answer["ok"] = true;
    answer["node_uuid"] = call.node_uuid;
    answer["node_kind"] = text_or_null(call.node_kind);
    answer["prepared_input_json"] = call.input_json;
    answer["prompt_suffix_json"] = call.prompt_suffix_json;
    answer["prepared_raw_input"] = call.input_raw.value_or(json::Value());
    answer["retrieval_input"] = text_or_null(call.retrieval_input);
    http::Response response = http::json_response(200, answer);
    response.after_sent = std::move(read_ahead);
    return response;
  }, cheap_prepare);

  add_agent_route(router, "/internal/runner/llm/finalize", [&state](Request& request) {
    const auto body = read_finalize_call_request(request.body);
    check_run_access(state, request, body.run_id, true);
    json::Value answer = json::Value::object();
    answer["ok"] = true;
    std::function<void()> graph_node;
    answer["status"] = finalize_recorded_llm_call(state, body, &graph_node);
    http::Response response = http::json_response(200, answer);
    response.completes_answer = std::move(graph_node);
    return response;
  }, small_local_request);

  add_agent_route(router, "/internal/runner/run-scope", [&state](Request& request) {
    const auto body = read_run_id_request(request.body);
    check_run_access(state, request, body.run_id, false);
    json::Value answer = json::Value::object();
    answer["run"] = nullptr;
    if (const auto scope = lookup_run_scope(state, body.run_id)) {
      answer["run"] = json::Value::object();
      answer["run"]["project_id"] = text_or_null(scope->project_id);
      answer["run"]["user_id"] = text_or_null(scope->user_id);
    }
    return http::json_response(200, answer);
  });

  add_agent_route(router, "/internal/runner/claude-proxy/register-client", [&state](Request& request) {
    const auto body = read_register_proxy_client_request(request.body);
    check_run_access(state, request, body.run_id, false);
    // The proxy forwards the child's credentials to this address: only a web
    // address will do, never a local file or another scheme the HTTP client knows.
    if (!is_web_base_url(body.upstream_base_url)) {
      throw RouteFailure(400, "upstream_base_url must be an absolute http or https URL.");
    }
    state.register_claude_proxy_client(body.run_id, body.client_id, body.upstream_base_url, body.stack_trace);
    return ok_response();
  });

  add_agent_route(router, "/internal/runner/annotation/evaluate", [&state](Request& request) {
    const auto body = read_run_id_request(request.body);
    check_run_access(state, request, body.run_id, false);
    return http::detail_response(503, kAnnotationUnavailable);
  });

  add_priors_route(router, state, "/internal/priors/retrieve", "Run is missing project scope for priors access");
  add_priors_route(router, state, "/internal/priors/query", "Run is missing project scope for priors query");
  add_priors_route(router, state, "/internal/priors/prefix-cache/lookup",
                   "Run is missing project scope for priors access");
  add_priors_route(router, state, "/internal/priors/prefix-cache/store",
                   "Run is missing project scope for priors access");

  for (const char* path : {"/internal/llm/embed", "/internal/llm/rerank"}) {
    add_agent_route(router, path, [](Request& request) {
      if (!auth::is_local_auth_mode()) auth::require_agent_token(request);
      return http::detail_response(503, kModelsUnavailable);
    });
  }

  add_agent_route(router, "/internal/testing/clear-priors-cache", [](Request&) {
    const char* testing = std::getenv("_TARNEL_TESTING");
    if (testing == nullptr || std::string(testing) != "1") return http::detail_response(404, "Not found");
    // The prior store keeps no process caches in this server yet.
    return ok_response();
  });
}

}  // namespace tarnel::server

#include "server/runner_api/runner_routes.hpp"

#include "server/push/push_hub.hpp"
#include "server/runner_api/route_answers.hpp"
#include "server/runner_api/route_failure.hpp"
#include "server/runner_api/run_access.hpp"
#include "server/runner_api/run_caches.hpp"
#include "server/runner_api/run_registration.hpp"
#include "server/runner_api/runner_handlers.hpp"
#include "server/runner_api/runner_requests.hpp"
#include "server/state/server_state.hpp"
#include "storage/errors.hpp"

namespace tarnel::server {
namespace {

using http::Request;
using http::Response;

constexpr const char* kRunNotWrittenMessage =
    "The run ended, but the store kept failing and its last changes were not written; see the server log.";

json::Value run_id_answer(const std::string& run_id) {
  json::Value body = json::Value::object();
  body["run_id"] = run_id;
  return body;
}

// The log and session I/O handlers answer a run that ended meanwhile with 404
// and a refused value with 400, in the {"error"} form.
void with_error_answers(const std::function<void()> handler) {
  try {
    handler();
  } catch (const storage::ResourceNotFoundError& missing) {
    throw RouteFailure(404, missing.what(), FailureBody::error);
  } catch (const storage::BadRequestError& refused) {
    throw RouteFailure(400, refused.what(), FailureBody::error);
  }
}

}  // namespace

void add_runner_routes(http::Router& router, ServerState& state) {
  // What this module keeps per run goes with the run's live state, however the run ended.
  state.set_run_dropped_hook([](const std::string& run_id) {
    clear_matching_data(run_id);
    forget_subrun_names(run_id);
  });
  add_agent_route(router, "/runner/register", [&state](Request& request) {
    const auto body = read_register_request(request.body);
    return http::json_response(200, run_id_answer(register_run(state, request, body)));
  });

  add_agent_route(router, "/runner/add-node", [&state](Request& request) {
    const auto body = read_add_node_request(request.body);
    check_run_access(state, request, body.run_id, true);
    json::Value message = json::Value::object();
    message["run_id"] = body.run_id;
    message["node"] = body.node.to_dict();
    message["incoming_edges"] = body.incoming_edges;
    // Every run that received the node shows it, also when that is not the
    // run that sent it.
    for (const auto& run_id : handle_add_node(state, message)) state.push().schedule_graph_update(run_id);
    return ok_response();
  });

  add_agent_route(router, "/runner/subrun", [&state](Request& request) {
    const auto body = read_subrun_request(request.body);
    const OpenedSubrun opened = open_subrun(state, request, body);
    // The name too: it may differ from the one asked for (a sibling of another
    // process, or the parent, has it).
    json::Value answer = run_id_answer(opened.run_id);
    answer["name"] = opened.name;
    return http::json_response(200, answer);
  });

  add_agent_route(router, "/runner/deregister", [&state](Request& request) {
    const auto body = read_deregister_request(request.body);
    check_run_access(state, request, body.run_id, true);
    const bool written = handle_deregister_message(state, body.run_id);
    state.remove_runner_event_queue(body.run_id);
    // The run is over either way; its runner must not be told that all it sent is kept.
    if (!written) throw RouteFailure(503, kRunNotWrittenMessage);
    return ok_response();
  });

  add_agent_route(router, "/runner/update-log", [&state](Request& request) {
    const auto body = read_update_log_request(request.body);
    check_run_access(state, request, body.run_id, true);
    handle_update_log(state, body.run_id, body.log_text, body.replace);
    return ok_response();
  });

  add_agent_route(router, "/runner/log", [&state](Request& request) {
    const auto body = read_log_request(request.body);
    check_run_access(state, request, body.run_id, true);
    with_error_answers([&] { handle_log(state, body.run_id, body.metrics); });
    return ok_response();
  });

  add_agent_route(router, "/runner/session-io", [&state](Request& request) {
    const auto body = read_session_io_request(request.body);
    check_run_access(state, request, body.run_id, true);
    with_error_answers([&] { handle_session_io(state, body.run_id, body.kind, body.value); });
    return ok_response();
  });
}

}  // namespace tarnel::server

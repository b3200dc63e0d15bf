/*
 * Serves the two push channels. A /ws socket gets an audience, unlimited in local mode and
 * otherwise redeemed from its ticket, and is handed to the hub until on_close reports it by id. A
 * runner stream request is checked against its run's project before the run's queue is looked up
 * and a new stream attached to it. When that stream ends, a background task drops the queue and
 * interrupts what is still running of the run.
 */
#include "server/push/push_routes.hpp"

#include <spdlog/spdlog.h>

#include <memory>

#include "server/app/server_app.hpp"
#include "server/http/event_stream.hpp"
#include "server/http/websocket.hpp"
#include "server/push/push_hub.hpp"
#include "server/push/runner_event_queue.hpp"
#include "server/state/server_state.hpp"
#include "storage/database_manager.hpp"

namespace tarnel::server {
namespace {

constexpr int kPolicyViolation = 1008;

class UiSocketHandler : public http::WebSocketHandler {
 public:
  UiSocketHandler(ServerState& state, PushRouteAccess access) : state_(state), access_(std::move(access)) {}

  void on_open(const std::shared_ptr<http::WebSocketConnection>& connection, const http::Request& request) override {
    UiAudience audience;
    if (!access_.local_mode) {
      auto redeemed = access_.consume_ws_ticket ? access_.consume_ws_ticket(request.query_param("ticket")) : std::nullopt;
      if (!redeemed) {
        connection->close(kPolicyViolation);
        // Returning before open_socket keeps a refused socket out of the hub's socket set.
        return;
      }
      audience = std::move(*redeemed);
      // An identity that names no project check still reads nothing it may not.
      if (!audience.may_read_project) audience.may_read_project = [](const std::string&) { return false; };
    }
    state_.push().open_socket(connection, std::move(audience));
  }

  // The text itself is ignored; any message from a UI only counts as activity.
  void on_text(http::WebSocketConnection&, std::string_view) override { state_.touch_activity(); }

  void on_close(http::WebSocketConnection& connection, const std::string& error, bool send_failed) override {
    state_.push().close_socket(connection.id(), error, send_failed);
  }

 private:
  ServerState& state_;
  PushRouteAccess access_;
};

// Keeps two failures apart: nullopt means there is no scope at all, an empty string means the
// scope has no string project_id. The caller answers 404 for the first and 400 for the second, so
// {"project_id": 7} ends in a 400.
std::optional<std::string> project_of(const std::optional<json::Value>& scope) {
  if (!scope) return std::nullopt;
  const auto it = scope->find("project_id");
  if (it == scope->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace

http::Response open_runner_event_stream(ServerState& state, const PushRouteAccess& access,
                                        const http::Request& request, const std::string& run_id,
                                        std::function<void(std::function<void()>)> run_blocking) {
  if (!access.local_mode) {
    std::optional<std::string> project = project_of(state.get_active_scope(run_id));
    // The store is asked only when the run has no active scope. An active scope without a project
    // id yields an empty string, which skips the store and is refused below.
    if (!project) {
      project = project_of(storage::DB().get_run_scope(run_id));
      if (!project) return http::detail_response(404, "Run not found: " + run_id);
    }
    if (project->empty()) return http::detail_response(400, "Run is missing project scope: " + run_id);
    if (!access.require_agent_access) return http::detail_response(401, "Authentication is not available");
    if (auto refusal = access.require_agent_access(request, *project)) return std::move(*refusal);
  }
  const auto queue = state.get_runner_event_queue(run_id);
  if (!queue) return http::error_response(404, "Run not registered");
  state.mark_runner_connected(run_id);

  // In the event-stream format a line that starts with a colon is a comment, so the keepalive
  // reaches the runner without producing an event.
  auto stream = std::make_shared<http::EventStream>(std::chrono::seconds(30), ": keepalive\n\n");
  // The queue holds the stream and the stream holds this callback, so a strong pointer here would
  // keep both alive in a cycle.
  std::weak_ptr<RunnerEventQueue> weak_queue = queue;
  stream->on_end([&state, run_id, weak_queue, run_blocking](bool) {
    // Runs on the I/O thread: the interruption's forced flush goes to a worker.
    run_blocking([&state, run_id, weak_queue] {
      {
        auto lock = state.lock();
        const auto it = state.runner_event_queues().find(run_id);
        // A missing entry does not stop the task: the run and its subruns are still interrupted
        // below. If the old queue is already freed, lock() gives null, which differs from a newly
        // registered queue and so also counts as replaced.
        if (it != state.runner_event_queues().end()) {
          // A re-registration replaced this stream's queue: the run's new attempt
          // has its own stream and is not this one's to end.
          if (it->second != weak_queue.lock()) return;
          state.runner_event_queues().erase(it);
        }
      }
      bool changed = false;
      // A run that has already left the running status keeps it; its open subruns are interrupted
      // either way.
      if (state.get_run_status(run_id) == std::optional<std::string>(kRunRunning)) {
        state.interrupt_active_run(run_id);
        changed = true;
      }
      if (state.interrupt_open_subruns(run_id) > 0) changed = true;
      if (changed) state.push().notify_run_list_changed();
    });
  });
  // Events put since registration move into the stream here, before the response carries it away.
  queue->attach(stream);

  http::Response response;
  response.status = 200;
  response.headers.set("content-type", "text/event-stream; charset=utf-8");
  response.headers.set("cache-control", "no-cache");
  response.headers.set("connection", "keep-alive");
  // Asks a buffering reverse proxy to pass events on as they come.
  response.headers.set("x-accel-buffering", "no");
  response.stream = std::move(stream);
  return response;
}

void add_push_routes(ServerApplication& app, ServerState& state, PushRouteAccess access) {
  app.add_websocket("/ws", std::make_shared<UiSocketHandler>(state, access));
  // Runs on a worker because the handler may read the run's scope from the store.
  app.router().add({"GET", "/runner/events/{run_id}",
                    [&state, access](http::Request& request) {
                      return open_runner_event_stream(
                          state, access, request, request.path_param("run_id"),
                          [&state](std::function<void()> task) { state.run_in_background(std::move(task), "runner-stream-end"); });
                    },
                    http::Execution::worker, http::Lane::agent});
}

}  // namespace tarnel::server

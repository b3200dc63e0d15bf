#pragma once
// The two event channels: the UI WebSocket `/ws` and the runner event stream
// `GET /runner/events/{run_id}`.
#include <functional>
#include <optional>
#include <string>

#include "server/http/http_message.hpp"
#include "server/push/push_hub.hpp"

namespace tarnel::server {

class ServerApplication;
class ServerState;

struct PushRouteAccess {
  bool local_mode = true;
  // Outside local mode: redeems the one-time ticket of a /ws connection and
  // tells which projects its identity may read; none for a missing or invalid
  // ticket. Unset, every such connection is refused.
  std::function<std::optional<UiAudience>(const std::optional<std::string>& ticket)> consume_ws_ticket;
  // Outside local mode: the refusal for a caller that is not an agent of
  // `project_id`, or none. Unset, every caller is refused.
  std::function<std::optional<http::Response>(const http::Request& request, const std::string& project_id)>
      require_agent_access;
};

void add_push_routes(ServerApplication& app, ServerState& state, PushRouteAccess access);

// The answer of the runner event stream for `run_id` (exposed for tests).
http::Response open_runner_event_stream(ServerState& state, const PushRouteAccess& access,
                                        const http::Request& request, const std::string& run_id,
                                        std::function<void(std::function<void()>)> run_blocking);

}  // namespace tarnel::server

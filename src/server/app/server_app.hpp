#pragma once
// The server's HTTP application: the activity and failure-logging middleware
// around the browser guard, the cross-origin layer, the error mappings and the
// routes. Handlers run on worker pools (agent traffic and UI traffic apart) so
// the I/O thread never blocks; only answers known to be cheap run inline.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app/cors.hpp"
#include "server/app/inline_budget.hpp"
#include "server/http/http_server.hpp"
#include "server/http/router.hpp"
#include "server/worker_pool.hpp"

namespace spdlog {
class logger;
}

namespace tarnel::server {

// Turns a failure that no route handled into an answer (e.g. 409 for a
// write-locked prior store), or nullopt to leave it to the next mapper.
using ErrorMapper = std::function<std::optional<http::Response>(const std::exception&)>;

// The largest body a route other than a recording one takes: edits, names, notes
// and lists of ids are small, and a larger body is refused before it is read.
inline constexpr std::size_t kUserInterfaceBodyLimit = 16 * 1024 * 1024;

struct AppOptions {
  bool local_mode = true;          // the browser guard applies only without logins
  std::string configured_host;     // HOST, also accepted as a Host header
  CorsPolicy cors;
  std::size_t agent_workers = 16;  // runner and internal traffic
  std::size_t ui_workers = 8;      // user-interface and tool traffic
};

class ServerApplication : public http::Application {
 public:
  ServerApplication(AppOptions options, std::shared_ptr<spdlog::logger> logger);
  ~ServerApplication() override;

  http::Router& router() { return router_; }
  void add_error_mapper(ErrorMapper mapper) { mappers_.push_back(std::move(mapper)); }
  // Called for every HTTP request before anything else (counts as activity).
  void set_activity_hook(std::function<void()> hook) { activity_hook_ = std::move(hook); }

  void handle(http::Request request, std::function<void(http::Response)> respond) override;
  // In local mode a request the browser guard refuses is answered before its body
  // is read; a body over the user-interface limit is refused unless the route is a
  // recording one, whose payloads can be large.
  HeadVerdict screen_head(const http::Request& head) override;
  http::Response refuse_unreadable(const http::Request& head, http::Response refusal) override;

  // Serves WebSocket upgrades to `path` with `handler`. In local mode an upgrade
  // that the browser guard refuses is answered as an ordinary refused request.
  void add_websocket(std::string path, std::shared_ptr<http::WebSocketHandler> handler);
  std::shared_ptr<http::WebSocketHandler> websocket_handler(const http::Request& request) override;

  // Stops the worker pools: queued requests still run when `wait` is true.
  void shutdown_workers(bool wait);

 private:
  struct Outcome {
    http::Response response;
    bool crashed = false;  // a handler failure no mapper answered
  };
  Outcome run_route(const http::Route& route, http::Request& request);
  void finish(const http::Request& request, Outcome outcome, const std::function<void(http::Response)>& respond);

  AppOptions options_;
  std::shared_ptr<spdlog::logger> logger_;
  http::Router router_;
  std::vector<ErrorMapper> mappers_;
  std::function<void()> activity_hook_;
  std::vector<std::pair<std::string, std::shared_ptr<http::WebSocketHandler>>> websockets_;
  InlineBudget inline_budget_;  // handle() runs on the I/O thread only
  WorkerPool agent_pool_;
  WorkerPool ui_pool_;
};

}  // namespace tarnel::server

#include "server/serve.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/config.hpp"
#include "common/constants.hpp"
#include "common/db_config.hpp"
#include "common/key_exclusion.hpp"
#include "common/lifecycle.hpp"
#include "common/logging.hpp"
#include "common/node_display_names.hpp"
#include "common/unicode.hpp"
#include "server/app/cors.hpp"
#include "server/app/server_app.hpp"
#include "server/auth/auth_error.hpp"
#include "server/auth/auth_routes.hpp"
#include "server/auth/auth_settings.hpp"
#include "server/graph/graph_payload.hpp"
#include "server/http/http_server.hpp"
#include "server/internal_api/internal_routes.hpp"
#include "server/launcher/daemon_launch.hpp"
#include "server/launcher/inference_seam.hpp"
#include "server/launcher/startup_lock.hpp"
#include "server/push/push_hub.hpp"
#include "server/push/push_routes.hpp"
#include "server/push/ticket_audience.hpp"
#include "server/runner_api/runner_routes.hpp"
#include "server/runner_api/session_io_summary.hpp"
#include "server/state/background_jobs.hpp"
#include "server/state/server_state.hpp"
#include "server/ui_api/ui_routes.hpp"
#include "storage/database_manager.hpp"
#include "storage/main_server_log.hpp"
#include "storage/sqlite/pool.hpp"

namespace tarnel::server {
namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kProgramLoaded = Clock::now();

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ModeReading {
  // The browser guard of local mode (Host and Origin checks) is on.
  bool browser_guard;
  // Requests need no login: only a valid local mode says so.
  bool without_logins;
};

// An invalid mode keeps the browser guard on and opens nothing: every check
// that reads the mode then fails, and no web page may reach what remains.
ModeReading read_auth_mode(const std::shared_ptr<spdlog::logger>& log) {
  try {
    const auth::AuthMode mode = auth::get_auth_mode();
    if (mode != auth::AuthMode::local) log->info("Authentication mode: {}", auth::auth_mode_name(mode));
    const bool local = mode == auth::AuthMode::local;
    return {local, local};
  } catch (const auth::AuthConfigError& e) {
    log->warn("{}", e.what());
    return {true, false};
  }
}

// The inference sub-server is not part of this build: its status says so, or
// that it was turned off.
void set_inference_status(ServerState& state) {
  const char* disabled = std::getenv("TARNEL_DISABLE_INFERENCE_SERVER");
  if (disabled != nullptr && std::string(disabled) == "1") {
    state.push().set_service_status("inference", "disabled", "Disabled by TARNEL_DISABLE_INFERENCE_SERVER");
  } else {
    state.push().set_service_status("inference", "unavailable", "The inference server is not part of this build");
  }
}

// Opening the first SQLite connection creates or migrates the schema and makes
// the first-run demo copy; other backends connect on first use.
void prepare_store() {
  std::string backend = config::get_db_config().backend;
  backend = unicode::py_lower(unicode::py_strip(backend));
  if (backend == "sqlite") storage::sqlite::default_pool().query_one("SELECT 1");
}

lifecycle::PayloadEntries where(const std::string& host, long long port) {
  return {{"host", host}, {"port", port}, {"pid", static_cast<long long>(::getpid())}};
}

// The application with the routes of this build.
void add_routes(ServerApplication& app) {
  const std::string executable = self_executable_path();
  app.router().add({"GET", "/health",
                    [executable](http::Request&) {
                      json::Value body = json::Value::object();
                      body["status"] = "ok";
                      body["service"] = "tarnel";
                      body["python_executable"] = executable;
                      return http::json_response(200, body);
                    },
                    http::Execution::inline_on_loop});
}

}  // namespace

int run_serve(const std::string& host, long long port) {
  const auto& k = constants::constants();
  auto log = logging::create_file_logger(k.MAIN_SERVER_LOG);
  storage::set_main_server_logger(log);
  log->info("Server program loaded in {:.2f}s", seconds_since(kProgramLoaded));
  const auto payload = where(host, port);
  lifecycle::emit_lifecycle_event("backend", "starting", payload);

  // Record which program serves, for the desktop application; never fatal.
  try {
    const std::string executable = self_executable_path();
    if (config::load_config(k.TARNEL_CONFIG).python_executable != executable) {
      config::update_config_file(k.TARNEL_CONFIG, [&](config::Config& record) { record.python_executable = executable; }, log);
      log->info("Saved python_executable: {}", executable);
    }
  } catch (const std::exception& e) {
    log->warn("Could not save python_executable: {}", e.what());
  }

  int status = 0;
  // Taken for this server by its launcher; given up once the server is ready.
  bool holds_startup_lock = true;
  try {
    if (port < 0 || port > 65535) {
      throw std::runtime_error("Port " + std::to_string(port) + " is out of range (0-65535)");
    }
    const Clock::time_point build_start = Clock::now();
    const ModeReading mode = read_auth_mode(log);
    AppOptions options{.local_mode = mode.browser_guard,
                       .configured_host = host,
                       .cors = parse_cors_origins(std::getenv("TARNEL_CORS_ORIGINS"))};
    if (mode.without_logins && !is_loopback_host(host_without_port(host))) {
      log->warn("Listening on {} without logins: anyone who can reach this address can use the server.", host);
    }
    // Compiled once here, so no request pays for it.
    payload::compiled_to_show_exclude_patterns();
    node_names::warm_naming_tables();
    ServerApplication app(options, log);
    // Lives as long as the process: detached workers may still reach it at exit.
    ServerState& state = *new ServerState(ServerStateOptions{
        .logger = log, .inactivity_timeout_seconds = static_cast<double>(constants::SERVER_INACTIVITY_TIMEOUT)});
    app.set_activity_hook([&state] { state.touch_activity(); });
    http::HttpServer http(app, http::ServerOptions{.host = host, .port = static_cast<unsigned short>(port)});
    add_routes(app);
    add_runner_routes(app.router(), state);
    auth::install_auth(app);
    add_push_routes(app, state,
                    PushRouteAccess{.local_mode = mode.without_logins,
                                    .consume_ws_ticket = audience_for_ws_ticket,
                                    .require_agent_access = auth::agent_access_refusal});
    add_internal_routes(app.router(), state);
    ui::add_ui_routes(app.router(), state);
    state.push().set_graph_payload_builder(graph::build_graph_metadata_payload);
    state.jobs().set_services(ModelJobServices{
        .generate_session_io_summary = [](const std::string&, const std::string& kind, const std::string& value) {
          return session_io::generate_session_io_summary(kind, value);
        }});
    log->info("Application created in {:.2f}s", seconds_since(build_start));

    // Bind before start-up: a second server on a taken port fails here, before
    // it touches anything the running one owns.
    http.bind();
    // From here a termination signal ends the server through its normal stop,
    // even while the store is still being prepared.
    bool told_to_stop = false;
    http.on_termination_signal([&http, &told_to_stop] {
      told_to_stop = true;
      http.stop();
    });

    state.push().set_priors_url(constants::http_base_url(host, port));
    set_inference_status(state);
    state.set_shutdown_handle([&http] { http.stop(); });
    try {
      prepare_store();
    } catch (...) {
      state.shutdown();
      throw;
    }

    http.every(std::chrono::seconds(60), [&] {
      if (!state.inactivity_tick()) return true;
      log->info("Inactivity timeout reached, shutting down...");
      state.request_shutdown();
      return false;
    });
    // A signal that came while the store was being prepared stops the server
    // before it reports ready: it then never does.
    http.handle_pending_signals();
    if (!told_to_stop) {
      log->info("Server ready");
      holds_startup_lock = false;  // from here on the lock is the next launcher's
      if (const std::string error = remove_startup_lock(k.MAIN_SERVER_STARTUP_LOCK); !error.empty()) {
        log->warn("Could not remove startup lock {}: {}", k.MAIN_SERVER_STARTUP_LOCK, error);
      }
      http.post([&] {
        state.push().attach_loop([&http](std::function<void()> task) { http.post(std::move(task)); });
        lifecycle::emit_lifecycle_event("backend", "ready", payload);
      });
    }
    http.run();
    state.push().detach_loop();
    app.shutdown_workers(true);
    state.shutdown();
    storage::DB().close_all_connections();
  } catch (const std::exception& e) {
    log->error("Server failed: {}", e.what());
    auto failed = payload;
    failed.emplace_back("message", std::string(e.what()));
    lifecycle::emit_lifecycle_event("backend", "failed", failed);
    status = 1;
  }

  lifecycle::emit_lifecycle_event("backend", "stopped", payload);
  try {
    stop_inference_server();
  } catch (const std::exception& e) {
    log->warn("Could not stop child servers during shutdown: {}", e.what());
  }
  if (holds_startup_lock) {
    if (const std::string error = remove_startup_lock(k.MAIN_SERVER_STARTUP_LOCK); !error.empty()) {
      logging::console_logger()->warn("Could not remove startup lock {}: {}", k.MAIN_SERVER_STARTUP_LOCK, error);
    }
  }
  return status;
}

}  // namespace tarnel::server

/*
 * Maps each command name to its action and turns the result into an exit status. Commands for a
 * running server go to it over HTTP at the local backend address, while the log commands work
 * directly on the files. Stop and restart both post the shutdown request and pause; restart then
 * also waits until the health probe fails before it launches a new process.
 */
#include "server/launcher/server_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/constants.hpp"
#include "common/logging.hpp"
#include "server/launcher/daemon_launch.hpp"
#include "server/launcher/inference_seam.hpp"
#include "server/launcher/server_requests.hpp"
#include "server/serve.hpp"

namespace tarnel::server {
namespace {

const constants::Constants& c() { return constants::constants(); }

void wait_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Truncates the three log files; returns false (after reporting) on failure.
bool clear_logs() {
  // The files are handled in turn and the first failure ends the loop, so logs before it are
  // already emptied and those after it are untouched.
  try {
    for (const auto* path : {&c().MAIN_SERVER_LOG, &c().INFERENCE_SERVER_LOG, &c().PRIORS_SERVER_LOG}) {
      std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
      // Opening with trunc is what empties the file. A server started by launch_daemon_server
      // appends to its log, so it carries on from the new end.
      std::ofstream out(*path, std::ios::trunc);
      if (!out) throw std::runtime_error("cannot open " + *path);
    }
    return true;
  } catch (const std::exception& e) {
    logging::console_logger()->error("Error clearing server logs: {}", e.what());
    return false;
  }
}

int print_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Existence is checked only after the open has failed, to tell a missing log from one that
    // cannot be read.
    if (!std::filesystem::exists(path)) {
      logging::console_logger()->error("Log file not found at {}", path);
    } else {
      logging::console_logger()->error("Error reading log file: cannot open {}", path);
    }
    return 0;
  }
  std::cout << in.rdbuf();
  std::cout.flush();
  return 0;
}

// The old server finishes its shut-down (final flushes) before a new one can
// bind the port: wait, bounded, until it no longer answers. False when it still does.
bool wait_until_server_gone(const std::string& base_url) {
  // A steady clock keeps the limit right when the system time changes. The limit is checked
  // between probes, so the whole wait can run a little over 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && probe_health(base_url, 1.0)) wait_seconds(0.2);
  // One last probe decides, so a server that went away during the final pause still counts as
  // gone.
  return !probe_health(base_url, 1.0);
}

}  // namespace

int execute_server_command(const ServerCommandOptions& options) {
  const auto& k = c();
  const std::string& base = k.LOCAL_TARNEL_BACKEND_URL;
  auto console = logging::console_logger();
  const std::string& command = options.command;

  if (command == "start") {
    // Probing first avoids launching a second process when a healthy server already answers.
    if (probe_health(base)) {
      console->info("Main server is already running.");
      return 0;
    }
    // False means another launch holds the lock; that one will bring the server up, so the status
    // is still 0.
    if (launch_daemon_server()) console->info("Main server started.");
    return 0;
  }
  if (command == "stop") {
    // The outcome is kept until later because the inference server is stopped whether or not the
    // main server answered.
    const bool sent = post_to_server(base, "/ui/shutdown");
    wait_seconds(constants::SHUTDOWN_WAIT);
    stop_inference_server();
    if (!sent) {
      console->warn("No running server found.");
      return 1;
    }
    console->info("Main server stop signal sent.");
    return 0;
  }
  if (command == "restart") {
    // The result is ignored on purpose: with no server running, restart simply goes on to start
    // one. The wait below decides whether that is possible.
    post_to_server(base, "/ui/shutdown");
    wait_seconds(constants::SHUTDOWN_WAIT);
    if (!wait_until_server_gone(base)) {
      // A server that refused or outlived the stop keeps running, and keeps its logs.
      console->warn("Main server is still running; not restarted.");
      return 1;
    }
    stop_inference_server();
    // Clearing belongs between the two servers: earlier, the old one could still write its last
    // lines into the emptied log; later, the new one's first lines would be lost.
    clear_logs();
    launch_daemon_server();
    console->info("Main server restarted.");
    return 0;
  }
  if (command == "clear") {
    if (!post_to_server(base, "/ui/clear")) {
      console->warn("No running server found.");
      return 1;
    }
    console->info("Main server clear signal sent.");
    return 0;
  }
  if (command == "logs") return print_log(k.MAIN_SERVER_LOG);
  if (command == "infer-logs") return print_log(k.INFERENCE_SERVER_LOG);
  if (command == "priors-logs") return print_log(k.PRIORS_SERVER_LOG);
  if (command == "clear-logs") {
    if (clear_logs()) console->info("Server log files cleared.");
    return 0;
  }
  if (command == "_clear_cache") {
    // This build keeps no prior-store caches in any process, so there is nothing to clear.
    console->info("Priors cache entries cleared.");
    return 0;
  }
  // Runs the server in this process; this is the command that launch_daemon_server passes to the
  // program it spawns.
  if (command == "_serve") return run_serve(options.host.value_or(k.HOST), options.port.value_or(k.PORT));
  // Any name not matched above ends here with status 1.
  std::cerr << "tarnel-server " << command << ": not available in this build yet.\n";
  return 1;
}

}  // namespace tarnel::server

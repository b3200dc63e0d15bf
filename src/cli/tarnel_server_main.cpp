// tarnel-server: starts, stops and inspects the run server.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/shared/not_built.hpp"
#include "common/constants.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tarnel-server {start, stop, restart, clear, logs, priors-logs, infer-logs, clear-logs, _clear_cache}";

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    tarnel::constants::constants();  // a malformed setting stops the process before anything runs
  } catch (const tarnel::constants::ConstantsError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  CLI::App app{"Tarnel run server", "tarnel-server"};
  app.require_subcommand(1);
  app.allow_extras(false);

  const std::vector<std::string> public_commands = {
      "start", "stop", "restart", "clear", "logs", "priors-logs", "infer-logs", "clear-logs"};
  const std::vector<std::string> internal_commands = {"_clear_cache", "_serve", "_serve-inference"};

  std::string host;
  int port = 0;
  for (const auto& name : public_commands) app.add_subcommand(name);
  for (const auto& name : internal_commands) {
    auto* sub = app.add_subcommand(name)->group("");  // hidden
    if (name != "_clear_cache") {
      sub->add_option("--host", host)->group("");
      sub->add_option("--port", port)->group("");
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << kUsage << "\n";
    return 0;
  } catch (const CLI::ParseError&) {
    // Usage errors end with status 2 and the usage line, whatever the parser's own code.
    std::cerr << kUsage << "\n";
    return 2;
  }

  for (const auto* sub : app.get_subcommands()) {
    return tarnel::cli::server_command_not_built(sub->get_name());
  }
  std::cerr << kUsage << "\n";
  return 2;
}

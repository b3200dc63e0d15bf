// tarnel-server: starts, stops and inspects the run server.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/constants.hpp"
#include "common/private_home.hpp"
#include "common/logging.hpp"
#include "common/unicode.hpp"
#include "server/launcher/server_commands.hpp"

namespace {

// Leaves out "_serve" and "_serve-inference", which the parser below accepts all the same.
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
  tarnel::private_home::keep_private(tarnel::constants::constants().TARNEL_HOME);

  CLI::App app{"Server utilities.", "tarnel-server"};
  tarnel::server::ServerCommandOptions options;
  const std::vector<std::string> commands = {"start",      "stop",         "restart", "clear",           "logs",
                                             "priors-logs", "infer-logs",  "clear-logs", "_clear_cache", "_serve",
                                             "_serve-inference"};
  app.add_option("command", options.command, "The command to execute for the server.")
      ->required()
      ->check(CLI::IsMember(commands));
  // Both are read as text, so that a bad port can be reported in this program's own words instead
  // of the parser's.
  std::string host;
  std::string port;
  // An empty group name hides an option from the help that CLI11 generates.
  auto* host_option = app.add_option("--host", host)->group("");
  auto* port_option = app.add_option("--port", port)->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << kUsage << "\n\nServer utilities.\n\npositional arguments:\n  {start, stop, restart, clear, logs, "
                 "priors-logs, infer-logs, clear-logs, _clear_cache}\n                        The command to execute for "
                 "the server.\n\noptions:\n  -h, --help            show this help message and exit\n";
    return 0;
  } catch (const CLI::ParseError&) {
    // Usage errors end with status 2 and the usage line, whatever the parser's own code.
    std::cerr << kUsage << "\n";
    return 2;
  }
  // Only an option that was really given overwrites the default in `options`; an empty `host`
  // alone could not tell absent from empty.
  if (host_option->count() > 0) options.host = host;
  if (port_option->count() > 0) {
    long long number = 0;
    // "--port abc" ends here with status 2 and a message quoting 'abc', before any command runs.
    if (!tarnel::unicode::parse_strict_int(port, number)) {
      std::cerr << kUsage << "\ntarnel-server: error: argument --port: invalid int value: '" << port << "'\n";
      return 2;
    }
    options.port = number;
  }

  try {
    return tarnel::server::execute_server_command(options);
  } catch (const std::exception& e) {
    // A failure goes to the logger and, with the command name in front, to standard error.
    tarnel::logging::console_logger()->critical("{}", e.what());
    std::cerr << "tarnel-server " << options.command << ": " << e.what() << "\n";
    return 1;
  }
}

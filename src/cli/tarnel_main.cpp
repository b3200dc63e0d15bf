// tarnel: records agents and reads runs, projects, annotations and priors.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/shared/not_built.hpp"
#include "common/constants.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    tarnel::constants::constants();  // a malformed setting stops the process before anything runs
  } catch (const tarnel::constants::ConstantsError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  CLI::App app{"Tarnel command-line tool", "tarnel"};
  app.require_subcommand(1);

  const std::vector<std::string> commands = {
      "status", "init", "connect-agent", "projects", "record", "probe", "step-overview", "annotate",
      "queue-annotation", "logs", "runs", "annotations", "install-skill"};
  for (const auto& name : commands) app.add_subcommand(name)->allow_extras();

  auto* priors = app.add_subcommand("priors", "Manage a project's priors");
  priors->require_subcommand(1);
  for (const char* name : {"list", "get", "create", "update", "polish", "delete", "query", "retrieve",
                           "rebalance", "restructure", "migrate", "ls", "mkdir", "mv", "cp", "rm"}) {
    priors->add_subcommand(name)->allow_extras();
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  for (const auto* sub : app.get_subcommands()) {
    std::string name = sub->get_name();
    for (const auto* inner : sub->get_subcommands()) name += " " + inner->get_name();
    return tarnel::cli::tool_command_not_built(name);
  }
  return 2;
}

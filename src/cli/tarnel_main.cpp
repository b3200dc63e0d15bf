// tarnel: records agents and reads runs, projects, annotations and priors.
#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/shared/not_built.hpp"
#include "cli/tarnel_cmd/commands.hpp"
#include "cli/tarnel_cmd/tool_output.hpp"
#include "common/constants.hpp"
#include "common/private_home.hpp"

namespace {

// "Unknown command ..." for the first word that names no command where one is
// required (CLI11 would only say that a subcommand is required), else nothing.
std::optional<std::string> unknown_command_message(const CLI::App& app, const std::vector<std::string>& words) {
  // Follows the typed words down the command tree. For "priors bogus", "priors" is found and needs
  // a subcommand, so the search moves into it with path "priors "; "bogus" is not found there and
  // the message names 'priors bogus' with the commands of that level.
  const CLI::App* level = &app;
  std::string path;
  for (const auto& word : words) {
    // An option ends the search, because the word after it could be its value rather than a
    // command; the parser's own message is used then.
    if (word.starts_with("-")) return std::nullopt;
    // Passing a filter makes CLI11 return the registered subcommands; without one it returns those
    // that were parsed.
    const auto commands = level->get_subcommands([](const CLI::App*) { return true; });
    const auto named = std::find_if(commands.begin(), commands.end(),
                                    [&](const CLI::App* command) { return command->get_name() == word; });
    if (named == commands.end()) {
      std::string names;
      for (const auto* command : commands) names += (names.empty() ? "" : ", ") + command->get_name();
      return "Unknown command '" + path + word + "'. Commands: " + names + ".";
    }
    // A command that needs no subcommand takes the remaining words as its own arguments, so they
    // are not judged here.
    if ((*named)->get_require_subcommand_min() == 0) return std::nullopt;
    level = *named;
    path += word + " ";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe, as with `tarnel runs | head`, then gives a write error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    tarnel::constants::constants();  // a malformed setting stops the process before anything runs
  } catch (const tarnel::constants::ConstantsError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  tarnel::private_home::keep_private(tarnel::constants::constants().TARNEL_HOME);
  using namespace tarnel::cli;
  CLI::App app{
      "CLI for programmatic interaction with Tarnel dataflow system. Most commands output JSON; `logs` outputs plain "
      "text.",
      "tarnel"};
  app.require_subcommand(1);

  // Keyed by the address of the subcommand, which is how the parsed command finds its runner after
  // parsing.
  std::map<const CLI::App*, CommandRunner> runners;
  const auto add = [&](CommandRunner (*adder)(CLI::App&)) {
    CommandRunner runner = adder(app);
    // An empty filter returns the registered subcommands in order, so the last one is what the
    // adder has just added. An adder must therefore add exactly one subcommand directly to `app`.
    runners.emplace(app.get_subcommands({}).back(), std::move(runner));
  };
  add(add_status_command);
  add(add_init_command);
  add(add_connect_agent_command);
  add(add_projects_command);
  add(add_record_command);
  const std::pair<const char*, const char*> later[] = {{"probe", "Query run state"},
                                                       {"step-overview", "Show a semantic overview for a run step"},
                                                       {"annotate", "Annotate a run"},
                                                       {"queue-annotation", "Queue a run for annotation"}};
  // These names get no runner. allow_extras lets whatever follows them through the parser, which
  // would otherwise reject it as a usage error.
  for (const auto& [name, help] : later) app.add_subcommand(name, help)->allow_extras();
  add(add_logs_command);
  add(add_runs_command);
  auto* annotations = app.add_subcommand("annotations", "List annotation queue and annotated runs");
  annotations->require_subcommand(1);
  annotations->add_subcommand("queue", "List runs waiting for annotation")->allow_extras();
  annotations->add_subcommand("annotated", "List already annotated runs")->allow_extras();
  add(add_install_skill_command);

  auto* priors = app.add_subcommand("priors", "Design priors commands");
  priors->require_subcommand(1);
  for (const char* name : {"list", "get", "create", "update", "polish", "delete", "query", "retrieve", "rebalance",
                           "restructure", "migrate", "ls", "mkdir", "mv", "cp", "rm"}) {
    priors->add_subcommand(name)->allow_extras();
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  // Works on the words in typed order, so it has to come before the copy and the reversal.
  if (!args.empty() && args.front() == "record") separate_record_command_line(args);
  // The parser consumes `args`, which is also reversed by then; this copy keeps the typed order
  // for the unknown-command message.
  const std::vector<std::string> words = args;
  std::reverse(args.begin(), args.end());  // CLI11 takes the words last first
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    use_long_descriptions(app);
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (const auto unknown = unknown_command_message(app, words)) {
      std::cerr << *unknown << "\nRun with --help for more information.\n";
      return 2;
    }
    // Prints the parser's message but drops its exit code; usage errors end with 2.
    app.exit(e);
    return 2;
  }

  // Exactly one subcommand is required and each path through the body returns, so the loop runs
  // once.
  for (const auto* sub : app.get_subcommands()) {
    const auto runner = runners.find(sub);
    if (runner == runners.end()) {
      std::string name = sub->get_name();
      // Adds the inner command, so the answer names "priors list" rather than just "priors".
      for (const auto* inner : sub->get_subcommands()) name += " " + inner->get_name();
      return tool_command_not_built(name);
    }
    try {
      return runner->second();
    } catch (const CommandResult& result) {
      return print_json(result.value);
    } catch (const std::exception& e) {
      // An unexpected failure still ends with one JSON answer and status 1.
      return print_json(failure(e.what()));
    }
  }
  return 2;
}

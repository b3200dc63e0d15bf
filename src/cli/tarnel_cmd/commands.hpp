#pragma once
// The commands of `tarnel`. Each `add_*` adds its sub-command (options, help)
// to the tool's parser and returns what runs it once the command line is
// parsed: the exit status, after the command has printed its answer. A
// command may also end by throwing CommandResult (tool_output.hpp).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tarnel::cli {

using CommandRunner = std::function<int()>;

CommandRunner add_status_command(CLI::App& tool);
CommandRunner add_init_command(CLI::App& tool);
CommandRunner add_connect_agent_command(CLI::App& tool);
CommandRunner add_projects_command(CLI::App& tool);
CommandRunner add_record_command(CLI::App& tool);
CommandRunner add_logs_command(CLI::App& tool);
CommandRunner add_runs_command(CLI::App& tool);
CommandRunner add_install_skill_command(CLI::App& tool);

// A command's own help starts with its long description, while the tool's
// list of commands shows the short help given to add_subcommand. `describe`
// keeps the long one aside; `use_long_descriptions` puts it in place for
// the command whose help was asked for.
void describe(CLI::App& command, std::string description);
void use_long_descriptions(CLI::App& tool);

// argparse hands `record` every word from the agent's command line on,
// options included; CLI11 does so only after "--". Inserts "--" in front of
// the first word after "record" that is neither an option of `record` nor
// its value, unless a "--" comes first. `args` are the words after the
// program name.
void separate_record_command_line(std::vector<std::string>& args);

// The shared `--project-id` / `--proj-id` option.
CLI::Option* add_project_id_option(CLI::App& command, std::optional<std::string>& target,
                                   const std::string& help = "Project ID or unambiguous prefix.");

}  // namespace tarnel::cli

// tarnel logs: a run's stored log transcript as plain text, optionally
// filtered by pattern, context and tail.
#include <iostream>
#include <memory>

#include "cli/tarnel_cmd/commands.hpp"
#include "cli/tarnel_cmd/server_access.hpp"
#include "cli/tarnel_cmd/tool_output.hpp"
#include "common/run_log_view.hpp"

namespace tarnel::cli {
namespace {

struct LogsOptions {
  std::string run_id;
  run_log::LogViewOptions view;
};

// A failed request is printed as JSON, whereas the transcript itself goes out as plain text.
int show_log(const LogsOptions& options) {
  const json::Value answer = server_request("GET", "/ui/run/" + path_segment(options.run_id) + "/log");
  if (is_failure(answer)) return print_json(answer);
  // A missing log, or one that is not a string, is treated as empty text and still passes through
  // the formatter with the chosen options.
  const json::Value log = answer.is_object() ? answer.value("log", json::Value()) : json::Value();
  std::string rendered;
  try {
    // The whole text is formatted before anything is printed, so a LogViewError gives only the
    // JSON failure and never part of a transcript.
    rendered = run_log::format_log_output(log.is_string() ? log.get<std::string>() : std::string(), options.view);
  } catch (const run_log::LogViewError& e) {
    return print_json(failure(e.what()));
  }
  std::cout << rendered << std::flush;
  return 0;
}

}  // namespace

CommandRunner add_logs_command(CLI::App& tool) {
  auto* command = tool.add_subcommand("logs", "Show a run's persisted logs");
  describe(*command, "Show the persisted log transcript for a run with optional filtering.");
  // Shared with the returned runner, because the parser writes into these fields after this
  // function has returned.
  auto options = std::make_shared<LogsOptions>();
  command->add_option("run_id", options->run_id, "Run UUID or unambiguous prefix to fetch logs for")->required();
  command->add_option("--tail", options->view.tail, "Show only the last N displayed lines");
  command->add_option("--grep", options->view.grep, "Filter displayed lines using a regex pattern");
  command->add_option("--context", options->view.context, "Show N lines of context around each grep match");
  command->add_flag("--line-numbers", options->view.line_numbers, "Prefix displayed lines with original line numbers");
  return [options] { return show_log(*options); };
}

}  // namespace tarnel::cli

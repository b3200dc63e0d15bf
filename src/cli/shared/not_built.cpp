/*
 * Answers for commands that cannot run: the tool variant prints a JSON object to standard output,
 * the server variant a plain line to standard error, and both return 1 as the exit status.
 */
#include "cli/shared/not_built.hpp"

#include <iostream>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::cli {

int tool_command_not_built(std::string_view command) {
  json::Value failure = json::Value::object();
  failure["status"] = "error";
  failure["error"] = "`tarnel " + std::string(command) + "` is not available in this build yet.";
  std::cout << json::dumps(failure, json::form_indent2()) << "\n";
  return 1;
}

int server_command_not_built(std::string_view command) {
  std::cerr << "tarnel-server " << command << ": not available in this build yet.\n";
  return 1;
}

}  // namespace tarnel::cli

/*
 * Builds, recognises and prints the JSON answers of the commands. The exit status is derived from
 * the printed value itself, so a failure object gives 1 however it reached print_json.
 */
#include "cli/tarnel_cmd/tool_output.hpp"

#include <iostream>

#include <unistd.h>

namespace tarnel::cli {

json::Value failure(std::string_view message) {
  json::Value value = json::Value::object();
  value["status"] = "error";
  value["error"] = std::string(message);
  return value;
}

bool is_failure(const json::Value& value) {
  if (!value.is_object()) return false;
  const auto status = value.find("status");
  return status != value.end() && status->is_string() && status->get<std::string>() == "error";
}

int print_json(const json::Value& value) {
  std::cout << json::dumps(value, json::form_indent2()) << "\n" << std::flush;
  return is_failure(value) ? 1 : 0;
}

void fail(std::string_view message) { throw CommandResult(failure(message)); }

// Tests descriptors 0 and 1, so piping either turns prompting off.
bool can_prompt() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

}  // namespace tarnel::cli

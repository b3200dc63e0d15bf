#pragma once
// The output convention of `tarnel`: every command prints one JSON value,
// indented by 2, keys in the order built, non-ASCII escaped, then a newline.
// The exit status is 1 exactly when that value is a map whose "status" is
// "error".
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::cli {

// {"status": "error", "error": message}; callers append "code", "hint",
// "next_command", "matches", "exit_code" or "pid" as the case needs.
json::Value failure(std::string_view message);

// True for a map whose "status" is "error".
bool is_failure(const json::Value& value);

// Writes `value` to standard output by the convention and returns the exit status.
int print_json(const json::Value& value);

// Ends a command early with a failure object (or any value) to print. `main`
// prints it and exits with the status that value calls for.
struct CommandResult : std::exception {
  explicit CommandResult(json::Value value) : value(std::move(value)) {}
  const char* what() const noexcept override { return "tarnel command result"; }
  json::Value value;
};

// Throws CommandResult(failure(message)).
[[noreturn]] void fail(std::string_view message);

// Prompting is possible when standard input and standard output are both terminals.
bool can_prompt();

}  // namespace tarnel::cli

#pragma once
// The view of a run's stored log text that `tarnel logs` and the trace tools
// show: optional grep with context lines, a tail, and line numbers.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnel::run_log {

struct LogViewOptions {
  // Keep only the last `tail` entries ("--" gaps count as entries); 0 keeps none.
  std::optional<long long> tail;
  // Regular expression (RE2 syntax; \w \d \s \b are ASCII) matched anywhere in a
  // line; none or empty shows every line.
  std::optional<std::string> grep;
  // Lines shown on each side of a match.
  long long context = 0;
  // Prefix each line with its 1-based number in the whole log.
  bool line_numbers = false;
};

// A bad option. what() is exactly the message shown to the user:
// "--tail must be greater than or equal to 0",
// "--context must be greater than or equal to 0" or "Invalid regex: " and the
// regular expression compiler's message.
struct LogViewError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Renders `log_text`. With no option set the text comes back unchanged; otherwise
// the selected lines (breaks as str.splitlines sees them), each on its own line,
// with a final newline, or "" when nothing is selected. Throws LogViewError.
// Linear in the log's size; the pattern runs once per line under a memory limit.
std::string format_log_output(std::string_view log_text, const LogViewOptions& options = {});

}  // namespace tarnel::run_log

#pragma once
// The small interactive prompt of the command-line tools: one line at a time,
// with line editing and Tab path completion on a terminal and plain line
// reading otherwise.
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnel::prompt {

// Standard input ended before a line was read.
struct EndOfInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AskFieldOptions {
  // Turns the typed line into the value; fails by throwing std::invalid_argument
  // (other exceptions pass through to the caller).
  std::function<std::string(const std::string&)> convert{};
  // Returned unchanged (not converted) for an empty line.
  std::optional<std::string> default_value{};
  // Printed on its own line when the converter fails, before asking again.
  std::optional<std::string> error_message{};
  // Tab completes file and folder paths.
  bool path_completion = false;
};

// Shows `prompt` (which may span lines) and reads one line, until the line
// converts. Throws EndOfInput when standard input ends. Line editing is used
// when standard input and output are both terminals.
std::string ask_field(const std::string& prompt, const AskFieldOptions& options = {});

// One prompt-and-read step: the line typed (without its line break), or
// nullopt at the end of input.
using LineReader = std::function<std::optional<std::string>(const std::string& prompt)>;

// ask_field over any reader; error messages go to `out`.
std::string ask_field_with(const std::string& prompt, const AskFieldOptions& options, const LineReader& read_line,
                           std::ostream& out);

// The Tab completions of `text`: the existing files and folders whose path
// begins with `text`, or the entries of the folder `text` names, sorted, each
// folder ending in "/". A leading "~" stands for the home directory and stays
// in front of every offered path. Any error offers nothing.
std::vector<std::string> complete_path(const std::string& text);

// Expands a leading "~", makes the text absolute against the current folder
// and returns it when it is an existing folder; else throws
// std::invalid_argument("Invalid path.").
std::string convert_to_valid_path(const std::string& text);

}  // namespace tarnel::prompt

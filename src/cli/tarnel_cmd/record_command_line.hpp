#pragma once
// How `tarnel record` turns the agent's command line into the child's: the
// interpreter found in it starts the record entry point in front of the
// user's script or module. A wrapper in front of the interpreter ("uv run")
// stays in front.
#include <optional>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

namespace tarnel::cli {

struct RecordOptions {
  bool unbuffered = false;
  std::optional<std::string> run_name;
  std::optional<std::string> project_root;
  std::optional<std::string> project_name;
  std::optional<std::string> project_description;
};

// The agent's command line cannot be recorded; what() is the message to show.
struct RecordCommandLineError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// True for a word whose base name, lower-cased and without a trailing ".exe",
// is "python" or begins with "python3".
bool looks_like_python(const std::string& word);

// The child's command line for the agent's `words` (a leading "--" is
// dropped). A bare "python"/"python3.12" as the very first word is replaced by
// what `interpreter_for` gives for it. Throws RecordCommandLineError.
std::vector<std::string> build_record_command_line(
    std::vector<std::string> words, const RecordOptions& options,
    const std::function<std::string(const std::string& named)>& interpreter_for);

}  // namespace tarnel::cli

/*
 * Rewrites the user's command line in two passes. The first finds the interpreter and sorts the
 * words after it into interpreter options and the target, stopping at the script or module so that
 * the agent's own arguments are never interpreted. The second assembles wrapper, interpreter, its
 * options, the entry point with its flags, then "--" and the target. Nothing is started here; the
 * interpreter's replacement comes from the callback.
 */
#include "cli/tarnel_cmd/record_command_line.hpp"

#include <algorithm>

namespace tarnel::cli {
namespace {

std::string lower_ascii(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // non-ASCII bytes can have as plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// "/usr/bin/Python3.12.EXE" is reduced to "python3.12" and accepted; "python2.7" is not.
bool looks_like_python(const std::string& word) {
  const auto slash = word.find_last_of('/');
  std::string base = lower_ascii(slash == std::string::npos ? word : word.substr(slash + 1));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  return base == "python" || base.starts_with("python3");
}

std::vector<std::string> build_record_command_line(
    std::vector<std::string> words, const RecordOptions& options,
    const std::function<std::string(const std::string& named)>& interpreter_for) {
  if (!words.empty() && words.front() == "--") words.erase(words.begin());
  const auto interpreter_at = std::find_if(words.begin(), words.end(), looks_like_python);
  if (interpreter_at == words.end()) {
    throw RecordCommandLineError(
        "Use `tarnel record -- python <script.py>` or `tarnel record -- uv run python <script.py>`.");
  }
  std::string interpreter = *interpreter_at;
  // Only a bare first word is replaced. One with a slash already names a file, one behind a
  // wrapper such as "uv run" is left for the wrapper to resolve, and one with two dots or more,
  // such as "python3.12.1", is kept as typed.
  if (interpreter_at == words.begin() && interpreter.find('/') == std::string::npos &&
      std::count(interpreter.begin(), interpreter.end(), '.') < 2) {
    interpreter = interpreter_for(interpreter);
  }

  bool unbuffered = options.unbuffered;
  bool module = false;
  std::vector<std::string> interpreter_options;
  std::vector<std::string> target;
  for (auto word = interpreter_at + 1; word != words.end(); ++word) {
    // Drops a separator only before the target; any later "--" is copied with the agent's
    // arguments.
    if (*word == "--") continue;
    if (*word == "-u") {
      unbuffered = true;
    } else if (*word == "-m") {
      module = true;
      if (word + 1 == words.end()) throw RecordCommandLineError("`python -m` requires a module name.");
      // Everything after -m goes along, module name first, so a later "-u" belongs to the module.
      target.assign(word + 1, words.end());
      break;
    } else if (*word == "-c") {
      throw RecordCommandLineError(
          "`python -c` cannot be recorded: put the code in a script and use `tarnel record -- python <script.py>`.");
    } else if (*word == "-W" || *word == "-X" || *word == "--check-hash-based-pycs") {
      // Their value may come as the next word; taken for the script, it would be run as one.
      interpreter_options.push_back(*word);
      if (word + 1 != words.end()) interpreter_options.push_back(*++word);
    } else if (word->starts_with("-")) {
      interpreter_options.push_back(*word);
    } else {
      target.assign(word, words.end());
      break;
    }
  }
  if (target.empty()) throw RecordCommandLineError("Missing Python script or module after `tarnel record -- python`.");

  std::vector<std::string> child(words.begin(), interpreter_at);
  child.push_back(interpreter);
  child.insert(child.end(), interpreter_options.begin(), interpreter_options.end());
  // The request is passed on twice: here to the interpreter, and below as --unbuffered to the
  // entry point. With run name "a", `python -u agent.py --x` becomes `<interpreter> -u -m
  // tarnel.runner.record_entrypoint --run-name a --unbuffered -- agent.py --x`.
  if (unbuffered) child.emplace_back("-u");
  child.insert(child.end(), {"-m", "tarnel.runner.record_entrypoint"});
  const std::pair<const char*, const std::optional<std::string>*> entry_options[] = {
      {"--run-name", &options.run_name},
      {"--project-root", &options.project_root},
      {"--project-name", &options.project_name},
      {"--project-description", &options.project_description}};
  for (const auto& [flag, value] : entry_options) {
    // An empty value counts as not given, so its flag is left out too.
    if (!value->has_value() || (*value)->empty()) continue;
    child.emplace_back(flag);
    child.push_back(**value);
  }
  if (module) child.emplace_back("--module");
  if (unbuffered) child.emplace_back("--unbuffered");
  child.emplace_back("--");
  child.insert(child.end(), target.begin(), target.end());
  return child;
}

}  // namespace tarnel::cli

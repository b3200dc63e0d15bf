// tarnel record -- python agent.py: runs the agent under the recording
// client's record entry point, waits for it to register its run and to end,
// and prints the run id with the outcome.
//
// Interrupts: the agent shares the terminal's process group, so Ctrl-C reaches
// it directly and it deregisters its run and exits; `record` keeps waiting
// for that, however long the agent's own clean-up takes, and reports the
// outcome. It never sends the agent an interrupt of its own: one more would cut
// that clean-up short. A second interrupt, or SIGTERM, ends the wait at once:
// SIGTERM is passed to the agent and `record` exits 128 + the signal. The run
// file is removed in every case.
#include <algorithm>
#include <chrono>
#include <set>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/tarnel_cmd/c_strings.hpp"
#include "cli/tarnel_cmd/commands.hpp"
#include "common/random_uuid.hpp"
#include "cli/tarnel_cmd/python_interpreter.hpp"
#include "cli/tarnel_cmd/record_command_line.hpp"
#include "cli/tarnel_cmd/tool_output.hpp"
#include "common/py_round.hpp"

extern char** environ;

namespace tarnel::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds RUN_WAIT_TIMEOUT{30};
constexpr std::chrono::milliseconds kPollInterval{100};

volatile std::sig_atomic_t interrupts = 0;
volatile std::sig_atomic_t terminated = 0;

extern "C" void on_interrupt(int) { interrupts = interrupts + 1; }
extern "C" void on_terminate(int) { terminated = 1; }

void install_signal_handlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_interrupt;
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = on_terminate;
  sigaction(SIGTERM, &action, nullptr);
}

// Removes the run file when the command ends, however it ends.
struct RunFile {
  fs::path path;
  ~RunFile() { remove(); }
  void remove() const {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// The first usable of TMPDIR, TEMP, TMP, /tmp, /var/tmp and /usr/tmp, else the
// working folder: a setting that names no writable folder is passed over, so
// the agent can write its run file.
fs::path temporary_folder() {
  std::vector<fs::path> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') candidates.emplace_back(value);
  }
  for (const char* folder : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(folder);
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (fs::is_directory(candidate, error) && ::access(candidate.c_str(), W_OK | X_OK) == 0) return candidate;
  }
  std::error_code error;
  const fs::path here = fs::current_path(error);
  return error ? fs::path(".") : here;
}

// The run file's {"run_id", "pid"} once the child has written it whole.
std::optional<json::Value> read_run_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    json::Value value = json::parse_tolerant(text.str());
    if (value.is_object() && value.contains("run_id")) return value;
  } catch (const json::ParseError&) {
    // Not written whole yet.
  }
  return std::nullopt;
}

std::vector<std::string> child_environment(const std::string& run_file) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (name == "TARNEL_ACTIVE_RUN" || name == "TARNEL_RUN_ID" || name == "TARNEL_RUN_FILE") continue;
    env.emplace_back(text);
  }
  env.push_back("TARNEL_RUN_FILE=" + run_file);
  return env;
}

// Starts the child (found on PATH like a shell would) with this process's
// standard output and error, its standard input when prompting is possible
// (else the null device), and no other inherited descriptor.
pid_t spawn_child(std::vector<std::string> argv, std::vector<std::string> env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!can_prompt()) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) fail("Could not start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

// The child's exit code once it has ended (-N when killed by signal N).
std::optional<int> poll_child(pid_t pid) {
  int status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done != pid) return std::nullopt;
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Watches the interrupt flags while waiting. Returns false when the wait must
// end at once (SIGTERM or a second interrupt).
class InterruptWatch {
 public:
  explicit InterruptWatch(pid_t child) : child_(child) {}
  bool keep_waiting() {
    if (terminated != 0) {
      ::kill(child_, SIGTERM);
      exit_status_ = 128 + SIGTERM;
      return false;
    }
    if (interrupts >= 2) {
      exit_status_ = 128 + SIGINT;
      return false;
    }
    return true;
  }
  int exit_status() const { return exit_status_; }

 private:
  pid_t child_;
  int exit_status_ = 0;
};

int run_record(const RecordOptions& options, const std::vector<std::string>& words, std::optional<double> timeout) {
  RunFile run_file{temporary_folder() / ("tarnel-run-" + random_uuid4().substr(0, 8) + ".json")};
  const std::vector<std::string> environment = child_environment(run_file.path.string());
  std::vector<std::string> argv;
  try {
    argv = build_record_command_line(words, options, [&](const std::string& named) {
      return tarnel_python_interpreter(named, environment);
    });
  } catch (const RecordCommandLineError& e) {
    return print_json(failure(e.what()));
  }
  install_signal_handlers();
  const pid_t pid = spawn_child(argv, environment);
  InterruptWatch watch(pid);

  const bool limited = !can_prompt();
  const auto wait_started = Clock::now();
  std::optional<json::Value> registered;
  std::optional<int> exit_code;
  while (true) {
    if (!watch.keep_waiting()) return watch.exit_status();
    if ((registered = read_run_file(run_file.path))) break;
    if ((exit_code = poll_child(pid))) {
      // The child may have registered and ended between the two looks.
      registered = read_run_file(run_file.path);
      break;
    }
    if (limited && Clock::now() - wait_started >= RUN_WAIT_TIMEOUT) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  run_file.remove();

  if (!registered) {
    json::Value failed;
    if (exit_code) {
      failed = failure("Tarnel record entrypoint exited before run registration.");
      failed["exit_code"] = *exit_code;
    } else {
      failed = failure("Timeout waiting for run_id from Tarnel record entrypoint");
    }
    failed["pid"] = pid;
    return print_json(failed);
  }

  const json::Value run_id = (*registered)["run_id"];
  const auto registered_at = Clock::now();
  while (!exit_code && !(exit_code = poll_child(pid))) {
    if (!watch.keep_waiting()) return watch.exit_status();
    if (timeout && std::chrono::duration<double>(Clock::now() - registered_at).count() >= *timeout) {
      ::kill(pid, SIGTERM);
      json::Value out = json::Value::object();
      out["status"] = "timeout";
      out["run_id"] = run_id;
      out["pid"] = pid;
      return print_json(out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - registered_at).count();
  json::Value out = json::Value::object();
  out["status"] = *exit_code == 0 ? "completed" : "failed";
  out["run_id"] = run_id;
  out["exit_code"] = *exit_code;
  out["duration_seconds"] = numbers::py_round(seconds, 2);
  return print_json(out);
}

}  // namespace

void separate_record_command_line(std::vector<std::string>& args) {
  const auto record = std::find(args.begin(), args.end(), "record");
  if (record == args.end()) return;
  static const std::set<std::string> kTakesValue = {"--run-name", "--project-root", "--project-name",
                                                    "--project-description", "--timeout"};
  for (auto word = record + 1; word != args.end(); ++word) {
    if (*word == "--") return;
    if (!word->starts_with("-")) {
      args.insert(word, "--");
      return;
    }
    if (kTakesValue.contains(*word) && word + 1 != args.end()) ++word;
  }
}

CommandRunner add_record_command(CLI::App& tool) {
  auto* command = tool.add_subcommand("record", "Start recording a script execution");
  describe(*command, std::string("Run a Python command under Tarnel recording and return run_id. ") +
                       RECORD_INTERPRETER_RULE);
  auto options = std::make_shared<RecordOptions>();
  auto timeout = std::make_shared<std::optional<double>>();
  command->add_flag("-u,--unbuffered", options->unbuffered,
                    "Run the target Python command with unbuffered stdout/stderr, like python -u");
  command->add_option("--run-name", options->run_name, "Human-readable name for this run");
  command->add_option("--project-root", options->project_root,
                      "Project root to resolve or create for this run. Defaults to the script directory.");
  command->add_option("--project-name", options->project_name, "Override or create the Tarnel project name.");
  command->add_option("--project-description", options->project_description,
                      "Override or create the Tarnel project description.");
  command->add_option("--timeout", *timeout, "Timeout in seconds (terminates script if exceeded)");
  command->footer(
      "usage: tarnel record [-h] [-u] [--run-name RUN_NAME] [--project-root PROJECT_ROOT] [--project-name "
      "PROJECT_NAME] [--project-description PROJECT_DESCRIPTION] [--timeout TIMEOUT] -- python <script.py|module> "
      "[args...]\n\nPositionals:\n  -- python <script.py|module> [args...]\n"
                  "                              Command to record, for example: -- python agent.py");
  // The words after "--" (see separate_record_command_line).
  auto words = std::make_shared<std::vector<std::string>>();
  command->add_option("command", *words)->group("");
  return [options, timeout, words] { return run_record(*options, *words, *timeout); };
}

}  // namespace tarnel::cli

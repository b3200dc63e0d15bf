/*
 * Picks the Python that starts the recorder. Candidates are tried in a fixed order and the first
 * that fits is returned, so later ones cost nothing. Only the Python the user named is tested by
 * running it; the installation's and the one on PATH need only be executable files. The test is a
 * short child process whose exit code is the answer.
 */
#include "cli/tarnel_cmd/python_interpreter.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/tarnel_cmd/c_strings.hpp"
#include "common/assets.hpp"

namespace tarnel::cli {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> installation_venv_interpreter() {
  // The packaged data folder sits at the installation's (or checkout's) top level.
  const fs::path assets_dir = assets::asset_path("edit_io_exclude_patterns.json").parent_path();
  // For an asset at /opt/t/data/edit_io_exclude_patterns.json the candidate is
  // /opt/t/.venv/bin/python.
  const fs::path candidate = assets_dir.parent_path() / ".venv" / "bin" / "python";
  if (is_executable_file(candidate)) return candidate.string();
  return std::nullopt;
}

std::optional<std::string> python3_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty PATH entry means the working folder, as it does in a shell.
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "python3";
    if (is_executable_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

// Looks the module up without running it. When a parent package is absent, find_spec raises
// instead of returning None, and the uncaught exception also ends Python with a nonzero status.
constexpr const char* kFindsRecorder =
    "import importlib.util, sys; "
    "sys.exit(0 if importlib.util.find_spec('tarnel.runner.record_entrypoint') else 1)";
constexpr auto kProbeLimit = std::chrono::seconds(10);

}  // namespace

bool can_load_recorder(const std::string& interpreter, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {interpreter, "-c", kFindsRecorder};
  std::vector<std::string> environment = env;
  auto args = c_strings(argv);
  auto envp = c_strings(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The probe is silent: a traceback from it must not mix with the command's own output, and it
  // cannot read input meant for the agent.
  for (const int descriptor : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  int status = 0;
  // waitpid with WNOHANG gives 0 while the child still runs, so the loop polls every 5 ms until it
  // ends or the deadline passes. After SIGKILL a blocking waitpid collects the child, so no zombie
  // is left.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string tarnel_python_interpreter(const std::string& named, const std::vector<std::string>& env) {
  // An explicit choice is returned unprobed, so a wrong path shows up only when the child is
  // started.
  if (const char* chosen = std::getenv("TARNEL_PYTHON"); chosen != nullptr && *chosen != '\0') return chosen;
  if (can_load_recorder(named, env)) return named;
  if (auto venv = installation_venv_interpreter()) return *venv;
  if (auto found = python3_on_path()) return *found;
  return "python3";
}

}  // namespace tarnel::cli

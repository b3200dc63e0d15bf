/*
 * Runs a desktop dialog as a child process and reads the chosen folder from its standard output.
 * pick_directory walks the platform's command list and hands the first program found on PATH to
 * run_picker_command, which spawns it, drains a pipe until end of file or the deadline, then reaps
 * the child and judges its exit status. The calling thread blocks throughout, and nothing is kept
 * between calls.
 */
#include "server/ui_api/folder_picker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace tarnel::server::ui {
namespace {

// The program's path on PATH, or none when it is not installed.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string entries(path);
  std::size_t start = 0;
  while (start <= entries.size()) {
    // With no further colon, npos is clamped to the length, so the last entry is tried too:
    // "/a:/b" gives 0 to 2, then 3 to 5, and start 6 ends the loop.
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    const std::string folder = entries.substr(start, end - start);
    if (!folder.empty()) {
      const std::string candidate = folder + "/" + name;
      // A searchable directory also passes X_OK, hence the second test.
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void stop_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::vector<std::string>> folder_picker_commands() {
#ifdef __APPLE__
  return {{"osascript", "-e", std::string("POSIX path of (choose folder with prompt \"") + kPickerTitle + "\")"}};
#else
  return {{"zenity", "--file-selection", "--directory", std::string("--title=") + kPickerTitle},
          {"kdialog", "--getexistingdirectory", "."}};
#endif
}

std::optional<std::string> run_picker_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::nullopt;
  const auto program = find_program(argv[0]);
  if (!program) return std::nullopt;
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of unrelated children; the dup2 copy on descriptor 1 loses
  // the flag and survives the exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Must follow the dup2, since it closes the pipe's original descriptors in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args[0] = const_cast<char*>(program->c_str());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), environ);
  // The parent's write end is closed as well, or the read loop would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd reader{pipe_fds[0], POLLIN, 0};
    // Waits at most a second per round, then the deadline is checked again.
    const int ready = ::poll(&reader, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (timed_out) {
    stop_child(pid);
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as no answer, whatever it printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (output.empty()) return std::nullopt;
  return output;
}

std::optional<std::string> pick_directory() {
  for (const auto& command : folder_picker_commands()) {
    // Checked here because run_picker_command answers none both for a missing program and for a
    // cancelled dialog, and only the first may move on to the next command.
    if (!find_program(command[0])) continue;
    auto path = run_picker_command(command, kPickerTimeout);
#ifdef __APPLE__
    // "/Users/x/" becomes "/Users/x", while the root "/" stays whole.
    if (path && path->size() > 1 && path->back() == '/') path->pop_back();
#endif
    // A dialog that ran answers for the platform, picked or not.
    return path;
  }
  return std::nullopt;
}

}  // namespace tarnel::server::ui

/*
 * Starts this same executable again as a background server, with a lock file keeping two launches
 * from overlapping. The lock is taken before anything else is set up, and any failure after that
 * removes it and rethrows. After a successful spawn the lock is left in place here.
 */
#include "server/launcher/daemon_launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/constants.hpp"
#include "common/logging.hpp"
#include "server/launcher/startup_lock.hpp"

extern char** environ;

namespace tarnel::server {

std::string self_executable_path() {
  // Linux exposes the running program as this link, so the result depends on neither PATH nor the
  // working directory.
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("Cannot find the running executable: " + error.message());
  return path.string();
}

std::vector<std::string> build_ta_server_command(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{self_executable_path()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

bool launch_daemon_server() {
  const auto& c = constants::constants();
  const std::string executable = self_executable_path();
  if (!take_startup_lock(c.MAIN_SERVER_STARTUP_LOCK, executable)) {
    logging::console_logger()->info("Main server startup already in progress.");
    return false;
  }
  try {
    std::filesystem::create_directories(c.TARNEL_LOG_DIR);
    const auto command =
        build_ta_server_command({"_serve", "--host", c.HOST, "--port", std::to_string(c.PORT)});
    std::vector<char*> argv;
    // These pointers refer to the strings in command, which must stay alive and unchanged until
    // posix_spawn returns.
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, c.MAIN_SERVER_LOG.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The child runs the actions in the order they were added, so descriptor 1 must already be the
    // log when it is copied to 2. Closing from 3 upwards comes last and leaves the three standard
    // streams open.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own separates the server from the launching terminal, so closing that
    // terminal does not hang it up.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int status = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so strerror takes status and not errno.
    if (status != 0) throw std::runtime_error(std::string("Could not start the server: ") + std::strerror(status));
  } catch (...) {
    remove_startup_lock(c.MAIN_SERVER_STARTUP_LOCK);
    throw;
  }
  // True means only that the process was created; it may not answer requests yet.
  return true;
}

}  // namespace tarnel::server

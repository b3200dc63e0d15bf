#pragma once
// Starting the server as a detached background process of this same program.
#include <string>
#include <vector>

namespace tarnel::server {

// The path of the running executable.
std::string self_executable_path();

// The argument vector that runs this program with `arguments`.
std::vector<std::string> build_ta_server_command(const std::vector<std::string>& arguments);

// Takes the start-up lock and starts `_serve --host HOST --port PORT` detached:
// in a session of its own, with no inherited descriptors, standard input from
// the null device, and standard output and error appended to the main server
// log. False when another launch holds the lock. Throws std::runtime_error when
// the process cannot be started (the lock is then removed).
bool launch_daemon_server();

}  // namespace tarnel::server

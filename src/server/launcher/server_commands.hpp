#pragma once
// The commands of `tarnel-server`. Reports go to the console logger, which
// lets only critical messages through: outcomes show in the exit status.
#include <optional>
#include <string>

namespace tarnel::server {

struct ServerCommandOptions {
  std::string command;
  std::optional<std::string> host;  // only the serve commands read these
  std::optional<long long> port;
};

// Runs one command and returns the process exit status.
int execute_server_command(const ServerCommandOptions& options);

}  // namespace tarnel::server

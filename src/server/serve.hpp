#pragma once
// Running the main server in the foreground (`tarnel-server _serve`).
#include <string>

namespace tarnel::server {

// Serves on host:port until shut down (POST /ui/shutdown, inactivity, SIGINT or
// SIGTERM). Emits the lifecycle lines "starting", "ready" (once serving),
// "failed" (when serving fails) and always "stopped", and removes the start-up
// lock at the end. Returns the process exit status.
int run_serve(const std::string& host, long long port);

}  // namespace tarnel::server

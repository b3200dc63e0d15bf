#pragma once
// One run known to this server process since it started.
#include <optional>
#include <string>

#include "server/state/active_run_state.hpp"

namespace tarnel::server {

struct Run {
  std::string run_id;
  std::optional<std::string> project_id;
  std::string status = kRunRunning;  // "running" or "finished"
  bool sse_connected = false;        // the runner opened its event stream
  double registered_at = 0;          // wall clock, seconds; reset with the runner connection
  std::optional<double> runtime_started_at;  // monotonic_seconds() of the current attempt
};

// Wall-clock seconds since the epoch.
double wall_clock_seconds();

}  // namespace tarnel::server

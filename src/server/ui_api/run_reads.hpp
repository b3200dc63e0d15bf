#pragma once
// Reads of one run that the inspection routes share: run-id prefixes and the
// run's log. Live state first, the store otherwise.
#include <functional>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::server {
class ServerState;
}

namespace tarnel::server::ui {

// The run id that `value` names: itself when a run of that id is live or stored,
// else the one run whose id (dashes ignored, any letter case) starts with it.
// ResourceNotFoundError "Run not found: {value}" when none does;
// BadRequestError "Run id prefix is ambiguous: {value}" when several do.
std::string resolve_run_id(ServerState& state, const std::string& value);

// {"type": "run_log", "run_id", "log", "status"}: the live log while the run
// records, else the stored one. ResourceNotFoundError for an unknown run.
json::Value build_run_log_response(ServerState& state, const std::string& run_id);

// The inspection views whose builders belong to the trace tools. Until those
// are part of the server these answer that they are not available, and never
// a made-up view.
struct RunInspection {
  // (run id, query parameters) -> probe answer
  std::function<json::Value(const std::string&, const json::Value&)> probe;
  // (run id, 1-based step) -> step overview
  std::function<json::Value(const std::string&, long long)> step_overview;
};
RunInspection& run_inspection();

}  // namespace tarnel::server::ui

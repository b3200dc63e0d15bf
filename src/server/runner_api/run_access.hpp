#pragma once
// The run access check shared by the /runner and /internal routes: who may
// touch a run, and whether it must still be recording.
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "server/http/http_message.hpp"

namespace tarnel::server {

class ServerState;

struct RunScope {
  std::optional<std::string> project_id;
  std::optional<std::string> user_id;
};

// Reads a {project_id, user_id} row; members that are not text read as none.
RunScope read_scope(const json::Value& row);

// 1. With `require_active` and no active run: RouteFailure 409 "Run is not
//    active: {run_id}".
// 2. Local mode: granted.
// 3. Otherwise the active scope, else the stored one (none: 404 "Run not found:
//    {run_id}"), must name a project (else 400 "Run is missing project scope:
//    {run_id}"), and the request must carry a valid agent token of that project
//    (auth::AuthError 400/401/403).
// Returns the active scope when the run is active (none otherwise).
std::optional<RunScope> check_run_access(ServerState& state, const http::Request& request, const std::string& run_id,
                                         bool require_active);

// The active run's scope, else the stored one; none when neither exists.
std::optional<RunScope> lookup_run_scope(ServerState& state, const std::string& run_id);

}  // namespace tarnel::server

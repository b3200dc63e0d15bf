#pragma once
// The run access check of the user-interface routes.
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_message.hpp"

namespace tarnel::server {
class ServerState;
}

namespace tarnel::server::ui {

// Local mode passes at once and gives no project. Otherwise the run's project
// is the active run's (when `live` is given and the run records) or the stored
// one (none: ResourceNotFoundError "Run not found: {run_id}"); an empty project
// is BadRequestError "Run is missing project scope: {run_id}". The caller must
// then hold `minimum_role` on that project (auth::AuthError otherwise). Reads
// pass "viewer"; every write passes "editor". Returns the project id.
std::optional<std::string> require_run_access(const http::Request& request, const std::string& run_id,
                                              ServerState* live, std::string_view minimum_role = "viewer");

}  // namespace tarnel::server::ui

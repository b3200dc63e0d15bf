#pragma once
// The checks routes call to learn who a request acts for and whether it may.
// Each returns an identity or throws AuthError (answered 400/401/403/404 with
// {"detail": message} by the auth error mapper) or AuthConfigError (500).
// In local mode every check passes and returns the local identity.
// All are safe to call from any thread; they may read or write the store.
#include <optional>
#include <string>
#include <string_view>

#include "server/auth/identity.hpp"
#include "server/http/http_message.hpp"

namespace tarnel::server::auth {

// The request's bearer token: the `authorization` header split at its first
// blank, scheme "bearer" in any case, token trimmed and non-empty; else nullopt.
std::optional<std::string> bearer_token(const http::Request& request);

// The local identity in local mode; else the identity of the bearer token for the
// mode (the user's record is then created or updated in the store).
// 401 "Missing bearer token." and the token failures of the mode.
AuthIdentity get_request_identity(const http::Request& request);

// The request identity, which must be a user or the local identity:
// else 403 "User identity required.".
AuthIdentity require_user_identity(const http::Request& request);

// A runner's agent token (header `x-tarnel-agent-token`) for `project_id`:
// 400 "Runner registration requires project_id." without a project id,
// 401 "Missing Tarnel agent token." / "Invalid Tarnel agent token." (unknown or
// revoked), 403 "Agent token is not valid for this project.". Records the use.
// Returns kind "agent" with the server org, the project and the agent id.
AuthIdentity require_agent_identity(const http::Request& request, const std::optional<std::string>& project_id);

// The agent check for requests that name no project (the model routes): the
// token must be present, known and not revoked; its use is recorded. The
// returned identity carries the token's project.
AuthIdentity require_agent_token(const http::Request& request);

// The caller's membership of `project_id` with at least `minimum_role`
// ("viewer", "editor" or "admin"). Without a request only local mode passes.
// 403 "Project access denied." (no user id), 404 "Project not found." (not a
// member), 403 "Project role is not sufficient.". Returns a user identity with
// `project_id` and `role` filled in (the local identity in local mode).
AuthIdentity require_project_access(const http::Request* request, const std::string& project_id,
                                    std::string_view minimum_role = "viewer");

// The same check for an identity already resolved (e.g. the one a WebSocket
// opened with): steps after taking the request's identity.
AuthIdentity require_project_access(const AuthIdentity& identity, const std::string& project_id,
                                    std::string_view minimum_role = "viewer");

}  // namespace tarnel::server::auth

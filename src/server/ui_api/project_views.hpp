#pragma once
// Shared pieces of the project routes: the project payload, the projects a
// caller can see (name checks and suggestions are made against them) and the
// user whose project folders a request touches.
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "server/auth/identity.hpp"
#include "server/http/http_message.hpp"
#include "storage/rows.hpp"

namespace tarnel::server::ui {

inline constexpr const char* kDefaultLatencyTier = "MEDIUM";

// {project_id, name, description ("" when none), priors_latency_tier,
// prior_injection_disabled (false when unset)}, plus `role` when given.
json::Value project_payload(const storage::Row& project, const std::optional<std::string>& role = std::nullopt);

// Every project in local mode; otherwise those the caller is a member of within
// its organisation, each with the caller's `role`.
storage::Rows visible_projects(const auth::AuthIdentity& identity);

// The visible projects as the name rules read them.
json::Value name_list(const storage::Rows& projects);

// The project or ResourceNotFoundError "Project not found.".
storage::Row require_project(const std::string& project_id);

// The caller of a user-only route and its user id: the local user in local mode,
// else a signed-in user (auth::AuthError otherwise). An empty user id refuses
// with 403 {"error": `empty_message`}.
struct LocationUser {
  auth::AuthIdentity identity;
  std::string user_id;
};
LocationUser location_user(const http::Request& request, const char* empty_message);

// A path from a request made absolute against the server's working folder.
std::string absolute_location(const std::string& location);

}  // namespace tarnel::server::ui

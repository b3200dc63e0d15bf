#pragma once
// Who a request acts for: the one local user, a signed-in user, or a project's
// agent (a runner holding an agent token). Identities are plain immutable values.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::server::auth {

inline constexpr std::string_view LOCAL_DEPLOYMENT_USER_ID = "__local_deployment__";
inline constexpr std::string_view LOCAL_DEPLOYMENT_ORG_ID = "local";
inline constexpr std::string_view LOCAL_DEPLOYMENT_NAME = "Local Deployment";

struct AuthIdentity {
  std::string kind{};  // "local", "user" or "agent"
  std::string org_id{};
  std::optional<std::string> user_id{};
  std::optional<std::string> full_name{};
  std::optional<std::string> email{};
  std::optional<std::string> project_id{};  // set by the project and agent checks
  std::optional<std::string> role{};        // set by the project check
  std::optional<std::string> agent_id{};    // set by the agent check

  bool is_local() const { return kind == "local"; }
  bool operator==(const AuthIdentity&) const = default;
};

// Kind "local", org "local", user "__local_deployment__", name "Local Deployment", email "".
AuthIdentity local_identity();

// Project roles ranked viewer (0) < editor (1) < admin (2); nullopt for any other text.
std::optional<int> role_rank(std::string_view role);

// The identity object user interfaces show: for the local identity
// {"kind": "local_deployment", "auth_mode": "local", "org_id", "user_id", "label",
// "display_name", "email"}, otherwise {"kind", "auth_mode" (the current mode),
// "org_id", "user_id", "display_name", "email", "project_id", "role", "agent_id"}.
// Reads the mode for non-local identities, so an invalid mode throws AuthConfigError.
json::Value serialize_identity(const AuthIdentity& identity);

}  // namespace tarnel::server::auth

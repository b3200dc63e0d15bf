/*
 * Builds the fixed local identity, ranks project roles and turns an identity into the JSON shown
 * to users. Serialisation takes one of two shapes depending on is_local, and only the non-local
 * one consults the current mode.
 */
#include "server/auth/identity.hpp"

#include "server/auth/auth_settings.hpp"

namespace tarnel::server::auth {
namespace {

json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

AuthIdentity local_identity() {
  AuthIdentity identity;
  identity.kind = "local";
  identity.org_id = LOCAL_DEPLOYMENT_ORG_ID;
  identity.user_id = std::string(LOCAL_DEPLOYMENT_USER_ID);
  identity.full_name = std::string(LOCAL_DEPLOYMENT_NAME);
  identity.email = "";
  return identity;
}

// Ranks are ordered so that a minimum role can be tested with a numeric comparison: editor (1)
// meets viewer (0) but not admin (2). Matching is case-sensitive, so "Admin" has no rank.
std::optional<int> role_rank(std::string_view role) {
  if (role == "viewer") return 0;
  if (role == "editor") return 1;
  if (role == "admin") return 2;
  return std::nullopt;
}

json::Value serialize_identity(const AuthIdentity& identity) {
  json::Value out = json::Value::object();
  // Returns before get_auth_mode is called, so an invalid mode setting cannot make this branch
  // throw.
  if (identity.is_local()) {
    out["kind"] = "local_deployment";
    out["auth_mode"] = "local";
    out["org_id"] = identity.org_id;
    out["user_id"] = text_or_null(identity.user_id);
    out["label"] = LOCAL_DEPLOYMENT_NAME;
    out["display_name"] = LOCAL_DEPLOYMENT_NAME;
    out["email"] = "";
    return out;
  }
  // Falls back from a non-empty full name to the user id, and stays "" when neither exists, as may
  // happen for an agent.
  std::string display_name;
  if (identity.full_name && !identity.full_name->empty()) {
    display_name = *identity.full_name;
  } else if (identity.user_id) {
    display_name = *identity.user_id;
  }
  out["kind"] = identity.kind;
  out["auth_mode"] = auth_mode_name(get_auth_mode());
  out["org_id"] = identity.org_id;
  out["user_id"] = text_or_null(identity.user_id);
  out["display_name"] = display_name;
  // An absent e-mail becomes "", whereas the other optional fields become null.
  out["email"] = identity.email.value_or("");
  out["project_id"] = text_or_null(identity.project_id);
  out["role"] = text_or_null(identity.role);
  out["agent_id"] = text_or_null(identity.agent_id);
  return out;
}

}  // namespace tarnel::server::auth

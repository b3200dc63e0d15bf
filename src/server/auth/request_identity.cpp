/*
 * Turns a request's credentials into an AuthIdentity and checks what that identity may do. User
 * requests go from the bearer token through the verifier of the current mode, and the user is
 * written to the store before the identity is returned. Agent requests take a separate path,
 * through their own header and a stored agent row found by token. Project checks build on the user
 * path and replace the identity's project and role with those of the stored membership. A failed
 * check leaves by exception.
 */
#include "server/auth/request_identity.hpp"

#include "common/unicode.hpp"
#include "server/auth/auth_error.hpp"
#include "server/auth/auth_settings.hpp"
#include "server/auth/auth_store.hpp"
#include "server/auth/enterprise_token.hpp"
#include "server/auth/jwt_parts.hpp"
#include "server/auth/test_jwt.hpp"

namespace tarnel::server::auth {
namespace {

// The first non-empty text claim of `names`.
std::optional<std::string> first_claim(const json::Value& claims, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = text_claim(claims, name)) return value;
  }
  return std::nullopt;
}

// Needs an identity whose user_id is set, since the optional is dereferenced directly; both token
// paths fill it in before get_request_identity calls this.
void remember_user(const AuthIdentity& identity) {
  auth_store()->upsert_user_in_org(*identity.user_id, identity.full_name.value_or(""), identity.email.value_or(""),
                                   identity.org_id);
}

AuthIdentity test_jwt_identity(const std::string& token) {
  const json::Value claims = verify_test_jwt(token);
  AuthIdentity identity;
  identity.kind = "user";
  // A test token may pick its org; enterprise and agent identities take the server's org instead.
  identity.org_id = first_claim(claims, {"org_id"}).value_or(get_server_org_id());
  identity.user_id = text_claim(claims, "sub");
  // Ending the list with "sub" guarantees a name, because verify_test_jwt has already refused
  // tokens without that claim.
  identity.full_name = first_claim(claims, {"name", "preferred_username", "sub"});
  identity.email = first_claim(claims, {"email"}).value_or("");
  return identity;
}

AuthIdentity enterprise_identity(const std::string& token) {
  const json::Value claims = verify_enterprise_access_token(token);
  const auto tenant = text_claim(claims, "tid");
  const auto object_id = text_claim(claims, "oid");
  std::string user_id;
  // Tenant "t1" with object id "u7" gives "t1:u7". Without a tenant, issuer "idp" with subject
  // "42" gives "idp:42". The format is the key under which users and memberships are looked up, so
  // changing it would detach existing users from their projects.
  if (tenant && object_id) {
    user_id = *tenant + ":" + *object_id;
  } else {
    // Without a tenant the subject names the user within its issuer; a token
    // with an object id but no subject keeps its object id, so that two such
    // users never share one identity.
    user_id = text_claim(claims, "iss").value_or("") + ":" + first_claim(claims, {"sub", "oid"}).value_or("");
  }
  AuthIdentity identity;
  identity.kind = "user";
  identity.org_id = get_server_org_id();
  identity.user_id = user_id;
  identity.full_name = first_claim(claims, {"name", "preferred_username"}).value_or(user_id);
  // Here preferred_username wins over an email claim when the token has both, whereas the test
  // tokens read only "email".
  identity.email = first_claim(claims, {"preferred_username", "email"}).value_or("");
  return identity;
}

// The agent row of the request's token, refused when missing, unknown or revoked.
storage::Row agent_of_request(const http::Request& request) {
  // A header made only of blanks is stripped to nothing and so is answered as missing, not as
  // invalid.
  const std::string token(unicode::py_strip(request.headers.get("x-tarnel-agent-token").value_or("")));
  if (token.empty()) throw AuthError(401, "Missing Tarnel agent token.");
  auto agent = auth_store()->find_agent_by_token(token);
  if (!agent || !agent->is_object()) throw AuthError(401, "Invalid Tarnel agent token.");
  // Any non-null revoked_at refuses the token, since its value is not compared with the current
  // time. The message equals the one for an unknown token, so the caller cannot tell the two
  // apart.
  if (const auto revoked = agent->find("revoked_at"); revoked != agent->end() && !revoked->is_null()) {
    throw AuthError(401, "Invalid Tarnel agent token.");
  }
  return *agent;
}

// Called only once the token checks, and the project check where there is one, have passed, so
// that a refused request does not count as a use of the agent.
AuthIdentity agent_identity(const storage::Row& agent) {
  AuthIdentity identity;
  identity.kind = "agent";
  identity.org_id = get_server_org_id();
  identity.project_id = text_claim(agent, "project_id");
  identity.agent_id = text_claim(agent, "agent_id");
  if (identity.agent_id) auth_store()->touch_agent_used(*identity.agent_id);
  return identity;
}

}  // namespace

std::optional<std::string> bearer_token(const http::Request& request) {
  const auto header = request.headers.get("authorization");
  if (!header) return std::nullopt;
  // Only a space separates scheme and token: "Bearer  abc " yields "abc" after trimming, while a
  // tab in its place, with no space elsewhere, yields nullopt.
  const auto blank = header->find(' ');
  if (blank == std::string::npos) return std::nullopt;
  if (!http::iequals(std::string_view(*header).substr(0, blank), "bearer")) return std::nullopt;
  std::string token(unicode::py_strip(std::string_view(*header).substr(blank + 1)));
  if (token.empty()) return std::nullopt;
  return token;
}

AuthIdentity get_request_identity(const http::Request& request) {
  const AuthMode mode = get_auth_mode();
  if (mode == AuthMode::local) return local_identity();
  const auto token = bearer_token(request);
  if (!token) throw AuthError(401, "Missing bearer token.");
  // Local mode has already returned, so whatever is not test_jwt goes to the enterprise verifier.
  AuthIdentity identity = mode == AuthMode::test_jwt ? test_jwt_identity(*token) : enterprise_identity(*token);
  // Runs on each request that gets this far, not just at a first login. A token on which the
  // verifier throws leaves no user record.
  remember_user(identity);
  return identity;
}

AuthIdentity require_user_identity(const http::Request& request) {
  AuthIdentity identity = get_request_identity(request);
  if (identity.kind != "user" && !identity.is_local()) throw AuthError(403, "User identity required.");
  return identity;
}

AuthIdentity require_agent_identity(const http::Request& request, const std::optional<std::string>& project_id) {
  if (is_local_auth_mode()) return local_identity();
  // Checked before the token, so a request lacking both gets 400 rather than 401.
  if (!project_id || project_id->empty()) throw AuthError(400, "Runner registration requires project_id.");
  const storage::Row agent = agent_of_request(request);
  // An agent row without a project compares unequal to every project id, because an empty optional
  // never equals a value, and is refused.
  if (text_claim(agent, "project_id") != *project_id) {
    throw AuthError(403, "Agent token is not valid for this project.");
  }
  return agent_identity(agent);
}

AuthIdentity require_agent_token(const http::Request& request) {
  if (is_local_auth_mode()) return local_identity();
  return agent_identity(agent_of_request(request));
}

AuthIdentity require_project_access(const http::Request* request, const std::string& project_id,
                                    std::string_view minimum_role) {
  if (request == nullptr) {
    if (is_local_auth_mode()) return local_identity();
    throw AuthError(401, "Missing bearer token.");
  }
  return require_project_access(get_request_identity(*request), project_id, minimum_role);
}

AuthIdentity require_project_access(const AuthIdentity& caller, const std::string& project_id,
                                    std::string_view minimum_role) {
  AuthIdentity identity = caller;
  if (identity.is_local()) return identity;
  if (!identity.user_id || identity.user_id->empty()) throw AuthError(403, "Project access denied.");
  const auto member = auth_store()->get_project_member(project_id, *identity.user_id);
  // Non-membership is answered as 404 rather than 403, so the answer does not confirm that the
  // project exists.
  if (!member) throw AuthError(404, "Project not found.");
  const auto role = text_claim(*member, "role");
  const auto have = role ? role_rank(*role) : std::nullopt;
  const auto need = role_rank(minimum_role);
  // A role without a rank refuses on either side, so a misspelt minimum_role locks callers out
  // instead of letting them in. Equal ranks pass.
  if (!have || !need || *have < *need) throw AuthError(403, "Project role is not sufficient.");
  // Project and role are overwritten on the copy, so values left from an earlier check of another
  // project do not survive; org, name and email stay as the caller had them.
  identity.kind = "user";
  identity.project_id = project_id;
  identity.role = role;
  return identity;
}

}  // namespace tarnel::server::auth

#pragma once
// The authentication mode and its settings. Every setting is an environment
// variable read afresh on each use, so a change takes effect with the next request.
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::server::auth {

enum class AuthMode { local, enterprise, test_jwt };

// TARNEL_AUTH_MODE trimmed and lower-cased; unset or empty is local. Any other
// value throws AuthConfigError "Invalid TARNEL_AUTH_MODE='x'; expected local,
// enterprise, or test-jwt.".
AuthMode get_auth_mode();
bool is_local_auth_mode();
// "local", "enterprise" or "test-jwt".
std::string auth_mode_name(AuthMode mode);

// "local" in local mode; else TARNEL_ORG_ID, else TARNEL_ENTRA_TENANT_ID (each
// when non-empty after trimming), else "default".
std::string get_server_org_id();

// TARNEL_TEST_JWT_SECRET, or nullopt when unset or empty (there is no built-in secret).
std::optional<std::string> test_jwt_secret();

struct EnterpriseOidcConfig {
  std::string issuer;
  std::string audience;
  std::vector<std::string> accepted_audiences;
  std::optional<std::string> tenant_id;
  std::optional<std::string> required_scope;
  std::string desktop_client_id;
  std::vector<std::string> desktop_scopes;
  std::string authority;
  std::string jwks_uri;
};

// Built from the TARNEL_OIDC_*, TARNEL_ENTRA_* and TARNEL_DESKTOP_* settings;
// without TARNEL_OIDC_JWKS_URI the key set location comes from the issuer's
// discovery document (fetched, then cached for an hour). Throws AuthConfigError
// for a missing setting ("{name} is required when TARNEL_AUTH_MODE=enterprise.")
// or an unusable discovery document. Thread-safe.
EnterpriseOidcConfig get_enterprise_oidc_config();

// {"auth_mode": "enterprise", "provider": "entra", "tenant_id", "authority",
// "desktop_client_id", "scopes", "server_audience"}. Throws like the config.
json::Value public_auth_config();

// The sign-in host used for the default issuer and authority:
// TARNEL_ENTRA_LOGIN_HOST, else the public Entra sign-in host.
std::string entra_login_host();

}  // namespace tarnel::server::auth

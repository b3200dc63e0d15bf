/*
 * Turns environment variables into the authentication mode, the organisation id and the enterprise
 * sign-in configuration. Small helpers read and normalise single variables;
 * get_enterprise_oidc_config combines them, deriving what is not set from the tenant, audience and
 * issuer, and public_auth_config picks the part shown to clients. No state is kept here, so values
 * read by separate calls can differ if the environment changes in between. The order inside the
 * configuration builder matters, because later values are derived from earlier ones.
 */
#include "server/auth/auth_settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/py_repr.hpp"
#include "common/unicode.hpp"
#include "server/auth/auth_error.hpp"
#include "server/auth/oidc_discovery.hpp"

namespace tarnel::server::auth {
namespace {

constexpr const char* kDefaultLoginHost = "login.microsoftonline.com";

// Keeps unset (nullopt) apart from set but empty (""), a difference the mode and the required
// scope depend on.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The setting trimmed; nullopt when unset or blank.
std::optional<std::string> trimmed_env(const char* name) {
  auto value = env(name);
  if (!value) return std::nullopt;
  std::string text(unicode::py_strip(*value));
  if (text.empty()) return std::nullopt;
  return text;
}

// A blank value counts as missing, because the lookup goes through trimmed_env.
std::string required_env(const char* name) {
  auto value = trimmed_env(name);
  if (!value) throw AuthConfigError(std::string(name) + " is required when TARNEL_AUTH_MODE=enterprise.");
  return *value;
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> accepted_audiences(const std::string& audience) {
  std::vector<std::string> out{audience};
  constexpr std::string_view kApiScheme = "api://";
  if (audience.starts_with(kApiScheme)) {
    const std::string rest = strip_slashes(std::string_view(audience).substr(kApiScheme.size()));
    if (!rest.empty() && rest.find('/') == std::string::npos &&
        std::find(out.begin(), out.end(), rest) == out.end()) {
      out.push_back(rest);
    }
  }
  return out;
}

std::vector<std::string> desktop_scopes(const std::string& audience, const std::optional<std::string>& required_scope) {
  std::vector<std::string> scopes;
  if (auto setting = env("TARNEL_DESKTOP_SCOPES")) {
    for (const auto word : unicode::py_split(*setting)) scopes.emplace_back(word);
  }
  if (!scopes.empty()) return scopes;
  std::string scope = audience.find("://") == std::string::npos ? "api://" + audience : audience;
  if (required_scope) scope = strip_trailing_slashes(scope) + "/" + *required_scope;
  return {scope};
}

}  // namespace

AuthMode get_auth_mode() {
  const std::string raw = env("TARNEL_AUTH_MODE").value_or("local");
  const std::string mode = unicode::py_lower(unicode::py_strip(raw));
  // Only an unset mode means local: a blank one (a template left unfilled) fails
  // like any other value outside the three, rather than opening the server.
  if (mode == "local") return AuthMode::local;
  if (mode == "enterprise") return AuthMode::enterprise;
  if (mode == "test-jwt") return AuthMode::test_jwt;
  // The message quotes the trimmed, lower-cased value, so a blank setting shows up as an empty
  // pair of quotes.
  throw AuthConfigError("Invalid TARNEL_AUTH_MODE=" + text::py_repr(mode) + "; expected local, enterprise, or test-jwt.");
}

bool is_local_auth_mode() { return get_auth_mode() == AuthMode::local; }

std::string auth_mode_name(AuthMode mode) {
  switch (mode) {
    case AuthMode::local: return "local";
    case AuthMode::enterprise: return "enterprise";
    case AuthMode::test_jwt: return "test-jwt";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "local";
}

// Local mode answers before the organisation variables are read, so they have no effect there.
std::string get_server_org_id() {
  if (is_local_auth_mode()) return "local";
  if (auto org = trimmed_env("TARNEL_ORG_ID")) return *org;
  if (auto tenant = trimmed_env("TARNEL_ENTRA_TENANT_ID")) return *tenant;
  return "default";
}

// Not trimmed, unlike most settings here: surrounding spaces are part of the secret.
std::optional<std::string> test_jwt_secret() {
  auto secret = env("TARNEL_TEST_JWT_SECRET");
  if (!secret || secret->empty()) return std::nullopt;
  return secret;
}

std::string entra_login_host() {
  return strip_slashes(trimmed_env("TARNEL_ENTRA_LOGIN_HOST").value_or(kDefaultLoginHost));
}

EnterpriseOidcConfig get_enterprise_oidc_config() {
  EnterpriseOidcConfig config;
  config.tenant_id = trimmed_env("TARNEL_ENTRA_TENANT_ID");
  if (auto issuer = trimmed_env("TARNEL_OIDC_ISSUER")) {
    config.issuer = strip_trailing_slashes(*issuer);
  } else if (config.tenant_id) {
    config.issuer = "https://" + entra_login_host() + "/" + *config.tenant_id + "/v2.0";
  } else {
    // Called for its exception: the issuer was just found unset or blank, so this reports it by
    // name.
    required_env("TARNEL_OIDC_ISSUER");
  }
  config.audience = required_env("TARNEL_OIDC_AUDIENCE");
  config.accepted_audiences = accepted_audiences(config.audience);
  // Three cases: unset requires "access_as_user", a non-blank value requires that scope, and a
  // blank value leaves required_scope empty, which turns the scope check off. Using trimmed_env
  // here would merge the first and last.
  if (auto scope = env("TARNEL_OIDC_REQUIRED_SCOPE")) {
    std::string trimmed(unicode::py_strip(*scope));
    if (!trimmed.empty()) config.required_scope = trimmed;
  } else {
    config.required_scope = "access_as_user";
  }
  config.desktop_client_id = required_env("TARNEL_DESKTOP_CLIENT_ID");
  config.desktop_scopes = desktop_scopes(config.audience, config.required_scope);
  if (auto authority = trimmed_env("TARNEL_OIDC_AUTHORITY")) {
    config.authority = strip_trailing_slashes(*authority);
  } else {
    config.authority =
        strip_trailing_slashes("https://" + entra_login_host() + "/" + config.tenant_id.value_or("organizations"));
  }
  // Placed last so that missing settings are reported before any network access. An explicit
  // location skips discovery; otherwise this call may fetch from the issuer, and may throw.
  if (auto jwks = trimmed_env("TARNEL_OIDC_JWKS_URI")) {
    config.jwks_uri = *jwks;
  } else {
    config.jwks_uri = discovered_jwks_uri(config.issuer);
  }
  return config;
}

json::Value public_auth_config() {
  // Builds the whole configuration, so this can trigger a discovery fetch although the key set
  // location is not part of the answer.
  const EnterpriseOidcConfig config = get_enterprise_oidc_config();
  json::Value out = json::Value::object();
  out["auth_mode"] = "enterprise";
  out["provider"] = "entra";
  out["tenant_id"] = config.tenant_id ? json::Value(*config.tenant_id) : json::Value(nullptr);
  out["authority"] = config.authority;
  out["desktop_client_id"] = config.desktop_client_id;
  out["scopes"] = config.desktop_scopes;
  out["server_audience"] = config.audience;
  return out;
}

}  // namespace tarnel::server::auth

#pragma once
// Access tokens of the enterprise mode: RS256/384/512 JWTs of the configured
// OpenID Connect provider, checked against its key set.
#include <string>

#include "common/json_text.hpp"
#include "server/auth/auth_settings.hpp"

namespace tarnel::server::auth {

// The verified claims of `token` under the current settings. Throws
// AuthConfigError when the settings are incomplete (500), AuthError 401 for a bad
// header, algorithm, signature, key, audience, issuer, expiry, tenant or missing
// user, and AuthError 403 "Access token is missing required scope.".
json::Value verify_enterprise_access_token(const std::string& token);

// The same checks under an explicit configuration (used by the above).
json::Value verify_enterprise_access_token(const std::string& token, const EnterpriseOidcConfig& config);

}  // namespace tarnel::server::auth

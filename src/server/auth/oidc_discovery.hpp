#pragma once
// The issuer's OpenID Connect discovery document, cached for an hour for one
// issuer at a time (another issuer replaces the entry).
#include <string>

namespace tarnel::server::auth {

inline constexpr int OIDC_DISCOVERY_TTL_SECONDS = 3600;
inline constexpr double OIDC_DISCOVERY_TIMEOUT_SECONDS = 5.0;

// The "jwks_uri" of the issuer's discovery document ("{issuer}/.well-known/openid-configuration").
// Throws AuthConfigError "Could not load OIDC discovery document from {url}." for a
// failed fetch, a status of 400 or more or a body that is not JSON, and "OIDC
// discovery document is missing jwks_uri." when it names none. Thread-safe; two
// threads may fetch at once and the later answer wins.
std::string discovered_jwks_uri(const std::string& issuer);

// Forgets the cached document (tests).
void clear_discovery_cache();

}  // namespace tarnel::server::auth

/*
 * Verifies an enterprise access token and returns its claims. The unverified header serves only to
 * choose the algorithm and key; the claims are parsed after the signature has passed, then checked
 * for times, issuer, audience, tenant, scope and user in that order. The first failed check
 * throws, so the order decides which status and message a client sees. The configuration supplies
 * the expected values, and an absent tenant or required scope skips its check.
 */
#include "server/auth/enterprise_token.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/unicode.hpp"
#include "server/auth/auth_error.hpp"
#include "server/auth/jwt_parts.hpp"
#include "server/auth/key_set_cache.hpp"

namespace tarnel::server::auth {
namespace {

// Non-finite values are refused because comparisons with NaN are false: an "exp" of NaN would
// never count as expired.
bool is_number(const json::Value& claims, const char* name) {
  const auto found = claims.find(name);
  return found != claims.end() && found->is_number() && !(found->is_number_float() && !std::isfinite(found->get<double>()));
}

// Call only after is_number has accepted the claim; at() throws when it is absent.
double number(const json::Value& claims, const char* name) { return claims.at(name).get<double>(); }

// "aud" may be one string or an array, where a single accepted entry is enough. Non-string entries
// never match.
bool audience_accepted(const json::Value& claims, const std::vector<std::string>& accepted) {
  const auto found = claims.find("aud");
  if (found == claims.end()) return false;
  const auto matches = [&accepted](const json::Value& value) {
    return value.is_string() && std::find(accepted.begin(), accepted.end(), value.get<std::string>()) != accepted.end();
  };
  if (found->is_array()) return std::any_of(found->begin(), found->end(), matches);
  return matches(*found);
}

// The scope may come from the space-separated "scp" text or from the "roles" array. Whole words
// are compared, so "access_as_user2" does not satisfy "access_as_user".
bool has_scope(const json::Value& claims, const std::string& scope) {
  if (const auto scp = claims.find("scp"); scp != claims.end() && scp->is_string()) {
    for (const auto word : unicode::py_split(scp->get_ref<const std::string&>())) {
      if (word == scope) return true;
    }
  }
  if (const auto roles = claims.find("roles"); roles != claims.end() && roles->is_array()) {
    for (const auto& role : *roles) {
      if (role.is_string() && role.get_ref<const std::string&>() == scope) return true;
    }
  }
  return false;
}

}  // namespace

json::Value verify_enterprise_access_token(const std::string& token) {
  return verify_enterprise_access_token(token, get_enterprise_oidc_config());
}

json::Value verify_enterprise_access_token(const std::string& token, const EnterpriseOidcConfig& config) {
  // One shared message for many failures, so the answer does not tell which check failed.
  const AuthError invalid(401, "Invalid access token.");
  const auto header = read_unverified_header(token);
  if (!header) throw AuthError(401, "Invalid access token header.");
  const auto alg = text_claim(*header, "alg");
  // Only the provider's RSA algorithms: "none" and HMAC (which would take the
  // public key as a shared secret) never reach a verifier.
  if (alg != "RS256" && alg != "RS384" && alg != "RS512") throw AuthError(401, "Unsupported access token algorithm.");
  const auto kid = text_claim(*header, "kid");
  // No header extension is understood here, so a token that marks one critical is refused.
  if (!kid || header->contains("crit")) throw invalid;
  const auto key = find_signing_key(config.jwks_uri, *kid);
  // A key that names an algorithm accepts just that one: an RS256 key refuses an RS512 token. A
  // key without one accepts any algorithm allowed above.
  if (!key || (key->alg && *key->alg != *alg)) throw invalid;

  const auto parts = split_jwt(token);
  if (!parts || !verify_rs_signature(key->key.get(), *alg, parts->signing_input, parts->signature)) throw invalid;
  const auto claims = parse_json(parts->claims_text);
  if (!claims) throw invalid;
  if (!claims->is_object()) throw AuthError(401, "Invalid access token payload.");

  // Both times are required, but "iat" is only checked for being a number.
  if (!is_number(*claims, "exp") || !is_number(*claims, "iat")) throw invalid;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // "nbf" is optional, yet refused when present and malformed. No clock leeway is given here or
  // for expiry, where a token is already expired at exp == now.
  if (claims->contains("nbf") && (!is_number(*claims, "nbf") || number(*claims, "nbf") > now)) throw invalid;
  // Expiry is told apart before issuer and audience, so a client knows to sign in again.
  if (number(*claims, "exp") <= now) throw AuthError(401, "Access token expired.");
  const auto issuer = claims->find("iss");
  if (issuer == claims->end() || !issuer->is_string() || issuer->get_ref<const std::string&>() != config.issuer) {
    throw invalid;
  }
  if (!audience_accepted(*claims, config.accepted_audiences)) throw invalid;

  // A missing or empty "tid" yields nullopt, which compares unequal to the tenant and is refused
  // too.
  if (config.tenant_id && text_claim(*claims, "tid") != *config.tenant_id) {
    throw AuthError(401, "Access token tenant is not allowed.");
  }
  // 403 rather than 401: the token itself has passed, but it does not grant enough.
  if (config.required_scope && !has_scope(*claims, *config.required_scope)) {
    throw AuthError(403, "Access token is missing required scope.");
  }
  // Either id is enough; an empty string counts as absent.
  if (!text_claim(*claims, "oid") && !text_claim(*claims, "sub")) {
    throw AuthError(401, "Access token is missing user identity.");
  }
  return *claims;
}

}  // namespace tarnel::server::auth

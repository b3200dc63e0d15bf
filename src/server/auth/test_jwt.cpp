/*
 * Creates and verifies three-part tokens with one shared secret. Creation joins the encoded header
 * and claims with a dot and appends the HMAC of exactly that text. Verification recomputes the
 * HMAC over the received signing input and parses the header and claims only once it matches, so
 * unsigned JSON never reaches the parser.
 */
#include "server/auth/test_jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "common/base64.hpp"
#include "server/auth/auth_error.hpp"
#include "server/auth/auth_settings.hpp"
#include "server/auth/jwt_parts.hpp"

namespace tarnel::server::auth {
namespace {

// Returns the 32 raw digest bytes, not hex text; callers encode or compare them as they are.
std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), digest, &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string encode_json(const json::Value& value) {
  return base64::encode_urlsafe_unpadded(json::dumps(value, json::form_compact()));
}

}  // namespace

std::string create_test_jwt(const std::string& user_id, const std::string& email, const std::string& full_name,
                            const std::optional<std::string>& org_id) {
  const auto secret = test_jwt_secret();
  if (!secret) throw AuthConfigError("TARNEL_TEST_JWT_SECRET must be set to create test-jwt tokens.");
  json::Value header = json::Value::object();
  header["alg"] = "HS256";
  header["typ"] = "JWT";
  json::Value claims = json::Value::object();
  claims["sub"] = user_id;
  claims["email"] = email;
  claims["name"] = full_name;
  // Only nullopt brings in the server org; an org given as empty text is written into the token as
  // it stands.
  claims["org_id"] = org_id ? *org_id : get_server_org_id();
  claims["iat"] = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // The HMAC covers the encoded text, not the JSON, so both parts must be encoded once and reused
  // unchanged in the token.
  const std::string signing_input = encode_json(header) + "." + encode_json(claims);
  return signing_input + "." + base64::encode_urlsafe_unpadded(hmac_sha256(*secret, signing_input));
}

json::Value verify_test_jwt(const std::string& token) {
  const AuthError invalid(401, "Invalid test JWT.");
  const auto secret = test_jwt_secret();
  if (!secret) throw invalid;
  const auto parts = split_jwt(token);
  if (!parts) throw invalid;
  const std::string expected = hmac_sha256(*secret, parts->signing_input);
  // CRYPTO_memcmp takes equally long wherever the bytes differ, so timing does not reveal how much
  // of a signature was right. The size test has to come first, because the comparison reads
  // expected.size() bytes from both buffers.
  if (parts->signature.size() != expected.size() ||
      CRYPTO_memcmp(parts->signature.data(), expected.data(), expected.size()) != 0) {
    throw invalid;
  }
  const auto header = parse_json(parts->header_text);
  const auto claims = parse_json(parts->claims_text);
  if (!header || !claims) throw invalid;
  // Comes after the signature check, so only a holder of the secret can receive this more specific
  // message.
  if (!header->is_object() || text_claim(*header, "alg") != "HS256") {
    throw AuthError(401, "Invalid test JWT algorithm.");
  }
  if (!text_claim(*claims, "sub")) throw AuthError(401, "Test JWT is missing sub.");
  return *claims;
}

}  // namespace tarnel::server::auth

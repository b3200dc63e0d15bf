#pragma once
// RSA public keys from JSON Web Keys and PKCS #1 v1.5 signature checks (RS256,
// RS384, RS512), with OpenSSL.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarnel::server::auth {

// One signing key of a key set.
struct SigningKey {
  std::string kid;
  std::optional<std::string> alg;  // the key's "alg" when the set names one
  std::shared_ptr<EVP_PKEY> key;
};

// The RSA signing keys of a JWKS document {"keys": [...]}: entries with "kty"
// "RSA", a non-empty "kid", "use" "sig" or absent, and valid "n" and "e". Other
// entries are skipped. nullopt when the document has no "keys" list.
std::optional<std::vector<SigningKey>> parse_signing_keys(const json::Value& jwks);

// True when `signature` is `alg` ("RS256", "RS384" or "RS512") over `signing_input`
// under `key`. Any other algorithm is false.
bool verify_rs_signature(EVP_PKEY* key, std::string_view alg, std::string_view signing_input,
                         std::string_view signature);

}  // namespace tarnel::server::auth

/*
 * Two separate helpers, both built on an object's lifetime. One clears a fixed list of environment
 * variables when constructed, applies the caller's values and puts the remembered ones back in its
 * destructor. The other generates an RSA key in memory, exposes the public half as a JSON Web Key
 * and signs claims with the private half, so a verifier given that key can check the tokens. The
 * environment belongs to the whole process, so overlapping AuthEnvironment objects have to go away
 * in reverse order of creation.
 */
#pragma once
// Helpers of the authentication tests: environment settings that are put back
// afterwards, and an RSA key that signs tokens as an identity provider would.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json_text.hpp"

namespace tarnel::testing {

// Every authentication setting starts unset; the given ones are set. All are
// restored when the object goes away.
class AuthEnvironment {
 public:
  using Setting = std::pair<std::string, std::optional<std::string>>;
  AuthEnvironment(std::initializer_list<Setting> values = {}) : AuthEnvironment(std::vector<Setting>(values)) {}
  explicit AuthEnvironment(const std::vector<Setting>& values) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // An unset variable is remembered as nullopt, apart from an empty one, so the destructor
      // unsets it instead of setting "". The text is copied before unsetenv, after which the
      // pointer from getenv may no longer be valid.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    // Applied after the clearing and in order, so the last of two settings with one name wins.
    for (const auto& [name, value] : values) set(name, value);
  }
  // A copy would restore the same variables a second time, possibly over newer values.
  AuthEnvironment(const AuthEnvironment&) = delete;
  AuthEnvironment& operator=(const AuthEnvironment&) = delete;
  ~AuthEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // Clearing and restoring go by this list, so a setting that a test changes has to be named here.
  static constexpr const char* kNames[] = {
      "TARNEL_AUTH_MODE",         "TARNEL_ORG_ID",          "TARNEL_TEST_JWT_SECRET",   "TARNEL_ENTRA_TENANT_ID",
      "TARNEL_OIDC_ISSUER",       "TARNEL_OIDC_AUDIENCE",   "TARNEL_OIDC_REQUIRED_SCOPE", "TARNEL_OIDC_JWKS_URI",
      "TARNEL_OIDC_AUTHORITY",    "TARNEL_DESKTOP_CLIENT_ID", "TARNEL_DESKTOP_SCOPES",  "TARNEL_ENTRA_LOGIN_HOST"};
  std::map<std::string, std::optional<std::string>> saved_;
};

// An RSA signing key with its JSON Web Key.
class RsaSigner {
 public:
  explicit RsaSigner(std::string kid, unsigned bits = 2048) : kid_(std::move(kid)) {
    key_.reset(EVP_RSA_gen(bits));
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }

  const std::string& kid() const { return kid_; }

  json::Value jwk() const {
    return {{"kty", "RSA"}, {"use", "sig"}, {"kid", kid_}, {"n", number(OSSL_PKEY_PARAM_RSA_N)},
            {"e", number(OSSL_PKEY_PARAM_RSA_E)}};
  }

  // header.claims.signature with `alg` ("RS256", "RS384", "RS512"); the header
  // names this key unless `header` says otherwise.
  std::string sign(const json::Value& claims, const std::string& alg = "RS256",
                   std::optional<json::Value> header = std::nullopt) const {
    // A given header replaces the default as a whole and is not merged with it. The digest below
    // still follows `alg`, so a test can make the header and the signature disagree.
    json::Value head = header ? *header : json::Value{{"alg", alg}, {"typ", "JWT"}, {"kid", kid_}};
    const std::string input = encode(head) + "." + encode(claims);
    // Any other name falls through to SHA-256.
    const EVP_MD* digest = alg == "RS384" ? EVP_sha384() : alg == "RS512" ? EVP_sha512() : EVP_sha256();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    // The call without a buffer just reports the size needed, 256 bytes for a 2048-bit key. No
    // padding is set, so OpenSSL's RSA default, PKCS#1 v1.5, applies, as the RS algorithms
    // require.
    if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    signature.resize(length);
    return input + "." + base64::encode_urlsafe_unpadded(signature);
  }

  static std::string encode(const json::Value& value) {
    return base64::encode_urlsafe_unpadded(json::dumps(value, json::form_compact()));
  }

 private:
  std::string number(const char* name) const {
    // Starting from null makes OpenSSL allocate the number, which this method then has to free.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &value) != 1) throw std::runtime_error("no RSA parameter");
    // The byte count is minimal, so the big-endian bytes carry no leading zero, as a JSON Web Key
    // wants. An exponent of 65537 takes three bytes and becomes "AQAB".
    std::string bytes(BN_num_bytes(value), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(value);
    return base64::encode_urlsafe_unpadded(bytes);
  }

  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::string kid_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace tarnel::testing

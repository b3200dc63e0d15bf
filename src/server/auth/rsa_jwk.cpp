/*
 * Builds OpenSSL public keys from the members of a JSON Web Key set and checks RSA signatures with
 * them. Parsing goes entry by entry, so one unusable key does not cost the others. The verifier
 * takes the algorithm name from its caller and does not compare it with the key's own "alg", which
 * is handed out in SigningKey. OpenSSL objects are held by smart pointers, so the many early
 * returns release them.
 */
#include "server/auth/rsa_jwk.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "server/auth/jwt_parts.hpp"

namespace tarnel::server::auth {
namespace {

// OpenSSL allocates BIGNUMs itself, so unique_ptr must release them through BN_free and not
// through delete.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BigNum = std::unique_ptr<BIGNUM, BnFree>;

// The decoded bytes are read as an unsigned big-endian number: 01 00 01 becomes 65537. Text that
// does not decode, or decodes to nothing, gives null, which rsa_public_key turns into a refused
// key.
BigNum big_number(const std::string& base64) {
  const auto bytes = decode_token_part(base64);
  if (!bytes || bytes->empty()) return nullptr;
  return BigNum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()),
                          nullptr));
}

std::shared_ptr<EVP_PKEY> rsa_public_key(const std::string& n_text, const std::string& e_text) {
  const BigNum n = big_number(n_text);
  const BigNum e = big_number(e_text);
  if (!n || !e) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder keeps references to n and e until OSSL_PARAM_BLD_to_param copies them, so both
  // numbers must stay alive up to that call.
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                      EVP_PKEY_CTX_free);
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  // Ownership passes to the shared pointer, so copies of a SigningKey share one key, which is
  // freed with the last of them.
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Other names, such as "none" or "HS256", give null, and verify_rs_signature then returns false.
const EVP_MD* digest_for(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// An empty list means a key set without a usable key; nullopt means the document is not a key set
// at all.
std::optional<std::vector<SigningKey>> parse_signing_keys(const json::Value& jwks) {
  if (!jwks.is_object() || !jwks.contains("keys") || !jwks["keys"].is_array()) return std::nullopt;
  std::vector<SigningKey> keys;
  for (const auto& entry : jwks["keys"]) {
    if (text_claim(entry, "kty") != "RSA") continue;
    const auto kid = text_claim(entry, "kid");
    if (!kid) continue;
    const auto use = text_claim(entry, "use");
    if (use && *use != "sig") continue;
    const auto n = text_claim(entry, "n");
    const auto e = text_claim(entry, "e");
    if (!n || !e) continue;
    auto key = rsa_public_key(*n, *e);
    if (!key) continue;
    keys.push_back({*kid, text_claim(entry, "alg"), std::move(key)});
  }
  return keys;
}

bool verify_rs_signature(EVP_PKEY* key, std::string_view alg, std::string_view signing_input,
                         std::string_view signature) {
  const EVP_MD* digest = digest_for(alg);
  if (digest == nullptr || key == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Filled in by EVP_DigestVerifyInit and owned by the digest context, so it must not be freed
  // here.
  EVP_PKEY_CTX* key_context = nullptr;
  if (!context || EVP_DigestVerifyInit(context.get(), &key_context, digest, nullptr, key) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1) return false;
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors, so the result must be compared with 1 and not tested for non-zero.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

}  // namespace tarnel::server::auth

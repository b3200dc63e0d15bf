/*
 * Hashes the bytes in one call into a stack buffer, then passes the raw digest on to be written as
 * hex.
 */
#include "common/hash_input.hpp"

#include <openssl/sha.h>

#include <array>

#include "common/hex_text.hpp"

namespace tarnel::hashing {

std::string hash_input(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return hex::lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace tarnel::hashing

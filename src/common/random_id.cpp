/*
 * Fills a buffer from OpenSSL's generator and returns it only on success; a zero count skips the
 * generator entirely.
 */
#include "common/random_id.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace tarnel::random_id {

std::vector<std::uint8_t> secure_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("The secure random source failed.");
  }
  return bytes;
}

}  // namespace tarnel::random_id

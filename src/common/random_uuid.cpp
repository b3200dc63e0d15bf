#include "common/random_uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "common/hex_text.hpp"

namespace tarnel {

std::string random_uuid4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Cannot draw random bytes for a UUID");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text = hex::lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) text.insert(dash, 1, '-');
  return text;
}

}  // namespace tarnel

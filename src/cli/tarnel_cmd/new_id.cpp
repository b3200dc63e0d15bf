/*
 * Formats 16 bytes from RAND_bytes as UUID text and throws if the generator reports failure.
 */
#include "cli/tarnel_cmd/new_id.hpp"

#include <cstdio>
#include <stdexcept>

#include <openssl/rand.h>

namespace tarnel::cli {

std::string new_project_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("Cannot draw random bytes for a project id");
  // Sets the version and variant bits that mark a random UUID: a byte of 0xFF becomes 0x4F here
  // and 0xBF on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // Room for 32 hex digits, 4 hyphens and the closing null.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace tarnel::cli

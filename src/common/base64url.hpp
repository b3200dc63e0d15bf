#pragma once
// URL-safe base64 without "=" padding (RFC 4648 section 5), as tokens use it.
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::base64url {

// Encodes bytes with "-" and "_" and no padding.
std::string encode(std::string_view bytes);

// Decodes URL-safe base64; the padding may be present or left out. Returns
// nullopt for any character outside the alphabet, misplaced padding or an
// impossible length: a token with stray characters is refused, not cleaned up.
std::optional<std::string> decode(std::string_view text);

// `count` bytes from the system's cryptographic random source, encoded.
// Throws std::runtime_error when the source fails.
std::string random_token(std::size_t count);

}  // namespace tarnel::base64url

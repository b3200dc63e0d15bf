#pragma once
// Base64 (RFC 4648) in its standard and URL-safe alphabets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::base64 {

// Standard alphabet with "=" padding.
std::string encode(const std::vector<std::uint8_t>& bytes);
// URL-safe alphabet ("-" and "_"), without trailing "=".
std::string encode_urlsafe_unpadded(const std::vector<std::uint8_t>& bytes);
std::string encode_urlsafe_unpadded(std::string_view bytes);
// Decodes standard, padded Base64; none for text that is not exactly that.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// Decodes URL-safe Base64 with or without its "=" padding (as tokens carry it);
// none for any character outside that alphabet or an impossible length.
std::optional<std::vector<std::uint8_t>> decode_urlsafe(std::string_view text);

}  // namespace tarnel::base64

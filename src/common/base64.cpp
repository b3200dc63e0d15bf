/*
 * Converts between bytes and Base64 text, with OpenSSL doing the bit work on the standard
 * alphabet. The URL-safe functions are wrappers: encoding translates the finished standard text,
 * while decode_urlsafe rebuilds standard padded text and passes it to decode.
 */
#include "common/base64.hpp"

#include <openssl/evp.h>

namespace tarnel::base64 {

std::string encode(const std::vector<std::uint8_t>& bytes) {
  // Four characters for every started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The NUL
  // that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string encode_urlsafe_unpadded(const std::vector<std::uint8_t>& bytes) {
  std::string out = encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string encode_urlsafe_unpadded(std::string_view bytes) {
  return encode_urlsafe_unpadded(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::optional<std::vector<std::uint8_t>> decode_urlsafe(std::string_view text) {
  std::string standard(text);
  // Padding comes off only when the length is a multiple of four, so "QQ==" passes while "QQ="
  // keeps its sign and is refused below.
  if (standard.size() % 4 == 0) {
    while (!standard.empty() && standard.back() == '=') standard.pop_back();
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  return decode(standard);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    // "=" may stand last, or second to last when the last is "=" too: "QQ==" passes, "QQ=Q" does
    // not.
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  std::vector<std::uint8_t> out(3 * (text.size() / 4));
  const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // For "QQ==" EVP_DecodeBlock reports 3 bytes, and the two signs bring the size down to 1.
  std::size_t size = static_cast<std::size_t>(written);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace tarnel::base64

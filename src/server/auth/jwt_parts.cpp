/*
 * Cuts a compact token into decoded parts and reads JSON and text claims from them without
 * checking any signature. Malformed input comes back as nullopt, so callers choose the error to
 * raise. read_unverified_header chains split_jwt and parse_json; its result is still only the
 * sender's claim.
 */
#include "server/auth/jwt_parts.hpp"

#include "common/base64.hpp"

namespace tarnel::server::auth {

std::optional<std::string> decode_token_part(std::string_view text) {
  auto bytes = base64::decode_urlsafe(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// For "a.b.c" the dots are at 1 and 3, so the signing input is "a.b" and the signature part "c".
// Any further dot stays in the signature part, where it is not a base64 character.
std::optional<JwtParts> split_jwt(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto header = decode_token_part(token.substr(0, first));
  auto claims = decode_token_part(token.substr(first + 1, second - first - 1));
  auto signature = decode_token_part(token.substr(second + 1));
  if (!header || !claims || !signature) return std::nullopt;
  // The signing input is copied as sent, because the signature covers the encoded text, not the
  // decoded bytes.
  return JwtParts{std::string(token.substr(0, second)), std::move(*header), std::move(*claims),
                  std::move(*signature)};
}

std::optional<json::Value> parse_json(std::string_view text) {
  try {
    return json::parse_tolerant(text, 64);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::optional<json::Value> read_unverified_header(std::string_view token) {
  const auto parts = split_jwt(token);
  if (!parts) return std::nullopt;
  auto header = parse_json(parts->header_text);
  if (!header || !header->is_object()) return std::nullopt;
  return header;
}

// Treating empty text as absent lets callers test for a usable value with a single check.
std::optional<std::string> text_claim(const json::Value& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto value = found->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace tarnel::server::auth

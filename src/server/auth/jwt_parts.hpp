#pragma once
// The three parts of a compact JSON Web Token, decoded but not verified.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::server::auth {

struct JwtParts {
  std::string signing_input;  // "header.claims" as sent
  std::string header_text;    // decoded bytes of the header
  std::string claims_text;    // decoded bytes of the claims
  std::string signature;      // decoded signature bytes
};

// The bytes of one URL-safe base64 part of a token (padding optional), or nullopt.
std::optional<std::string> decode_token_part(std::string_view text);

// Splits at the first two "." and decodes each part as URL-safe base64.
// nullopt when there are not three parts or a part is not base64.
std::optional<JwtParts> split_jwt(std::string_view token);

// The decoded header of `token` parsed as JSON, or nullopt when the token has no
// three parts or its header is not base64 or not a JSON object.
std::optional<json::Value> read_unverified_header(std::string_view token);

// JSON text parsed strictly enough for tokens: nullopt when it is not JSON.
std::optional<json::Value> parse_json(std::string_view text);

// A string member of `object`, nullopt when absent, not text or empty.
std::optional<std::string> text_claim(const json::Value& object, const char* name);

}  // namespace tarnel::server::auth

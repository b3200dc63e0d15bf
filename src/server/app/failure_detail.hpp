#pragma once
// The detail of a failed answer, as the request log shows it.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::server {

// A value as log text: null and blank texts give none, texts are trimmed, other
// values are JSON with sorted keys and non-ASCII kept.
std::optional<std::string> render_detail_value(const json::Value& value);

// The detail of an answer body: its "detail", else its "error", else the whole
// JSON value; a body that is not JSON gives its trimmed text; none when empty
// or not UTF-8.
std::optional<std::string> failure_detail(std::string_view body);

}  // namespace tarnel::server

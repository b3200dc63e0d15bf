#pragma once
// The explanation inside an error response body, as one line of text: what the
// server's failure log shows, and what the recording client's status error shows.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::http {

// A member or body as text: none for null or for text that is blank once trimmed
// (Python white space); other values as JSON with sorted keys, non-ASCII kept and
// the separators ", " and ": ".
std::optional<std::string> render_detail_value(const json::Value& value);

// The detail of a complete error body. A body that is not JSON gives its text
// trimmed (none when blank or not UTF-8). A JSON object gives its "detail", else
// its "error", else itself, each rendered as above; any other JSON value is
// rendered whole.
std::optional<std::string> find_error_detail(std::string_view body);

}  // namespace tarnel::http

#pragma once
// How `tarnel` reaches the local run server: a health check before every
// request, then one request without authentication headers. The tool always
// talks to LOCAL_TARNEL_BACKEND_URL; it never starts the server.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::cli {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// GET /health (2 s): passes for 200 with {"status": "ok", "service": "tarnel"}.
// Otherwise throws CommandResult with the failure object that points to the
// desktop application.
void require_healthy_server();

// The error text of a refused answer: the body's "detail" when it is non-blank
// text, else its "error" when it is non-blank text, else "Server error"; a body
// that is not JSON gives its trimmed text, or "Server error" when that is empty.
std::string refused_request_detail(const std::string& body);

// "?a=1&b=x%20y" (empty for no parameters); values percent-encoded.
std::string encode_query(const QueryParams& params);

// `text` percent-encoded as one path segment (a "/" or "?" in an id cannot
// change the route).
std::string path_segment(const std::string& text);

// Checks health (throwing as above), then sends the request. Returns the parsed
// 2xx body, or a failure object: "Connection failed: ..." for a transport
// failure, {"error": detail, "code": status} for a refused request, "Invalid
// JSON response: ..." for a 2xx body that is not JSON.
json::Value server_request(const std::string& method, const std::string& path, const QueryParams& params = {},
                           const std::optional<json::Value>& body = std::nullopt, double timeout_seconds = 30.0);

}  // namespace tarnel::cli

#pragma once
// How the runner and internal routes answer refusals: a body that fails
// validation 422 {"detail": [...]}, a RouteFailure or a failed agent check with
// its status and message. Anything else reaches the application's error
// handling.
#include <functional>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "server/http/http_message.hpp"
#include "server/http/router.hpp"

namespace tarnel::server {

http::Response answer_refusals(const std::function<http::Response()>& route);

// {"ok": true}
http::Response ok_response();

// Adds a POST route on the agent lane whose refusals are answered as above.
// `inline_when`, if given, picks the requests answered on the I/O thread.
void add_agent_route(http::Router& router, const char* path, std::function<http::Response(http::Request&)> handler,
                     std::function<bool(const http::Request&)> inline_when = {});

// The text, or null.
json::Value text_or_null(const std::optional<std::string>& text);

}  // namespace tarnel::server

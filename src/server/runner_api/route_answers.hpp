#pragma once
// How the runner and internal routes answer refusals: a body that fails
// validation 422 {"detail": [...]}, a RouteFailure or a failed agent check with
// its status and message. Anything else reaches the application's error
// handling.
#include <functional>

#include "common/json_text.hpp"
#include "server/http/http_message.hpp"

namespace tarnel::server {

http::Response answer_refusals(const std::function<http::Response()>& route);

// {"ok": true}
http::Response ok_response();

}  // namespace tarnel::server

#pragma once
// How the user-interface routes answer refusals. Access failures of the auth
// checks keep their {"detail": message} body; the routes' own refusals and the
// store's errors answer {"error": message}: ResourceNotFoundError 404, a refused
// value (BadRequestError, std::invalid_argument) 400, an operation the store
// does not offer (NotAvailableError) 503. A body or query that fails
// validation answers 422 {"detail": [...]}. Anything else reaches the
// application's generic handling.
#include <functional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "server/http/http_message.hpp"
#include "server/runner_api/route_failure.hpp"

namespace tarnel::server::ui {

http::Response answer_ui(const std::function<http::Response()>& route);

// A refusal answered {"error": message} with `status`.
inline RouteFailure ui_error(int status, const std::string& message) {
  return RouteFailure(status, message, FailureBody::error);
}

// Server-wide commands belong to the machine's own user: outside local mode they
// are refused (403) whoever asks.
void require_local_mode();

// A refusal whose body carries more than a message.
struct RefusedWithBody {
  int status;
  json::Value body;
};

// Whether `text` contains `part`, letter case ignored (how store refusals are
// told apart by their message).
bool contains_ignoring_case(std::string_view text, std::string_view part);

// {"ok": true}
http::Response ok();
// 200 with `body`.
http::Response answer(const json::Value& body);

}  // namespace tarnel::server::ui

/*
 * Turns exceptions from user-interface routes into HTTP responses and supplies small replies and
 * checks for them. answer_ui runs the route inside answer_refusals: the inner handlers take the
 * refusals they name, and whatever they don't match travels on to the outer wrapper.
 */
#include "server/ui_api/ui_answers.hpp"

#include "common/unicode.hpp"
#include "server/auth/auth_settings.hpp"
#include "server/runner_api/route_answers.hpp"
#include "storage/errors.hpp"

namespace tarnel::server::ui {

http::Response answer_ui(const std::function<http::Response()>& route) {
  return answer_refusals([&]() -> http::Response {
    try {
      return route();
    } catch (const RefusedWithBody& refused) {
      // RefusedWithBody has no base class, so the handlers for standard or storage exceptions
      // would not match it.
      return http::json_response(refused.status, refused.body);
    } catch (const storage::ResourceNotFoundError& missing) {
      return http::error_response(404, missing.what());
    } catch (const storage::NotAvailableError& missing) {
      // A part of the store this build does not have yet: said, never guessed.
      return http::error_response(503, missing.what());
    } catch (const std::invalid_argument& refused) {
      // BadRequestError and the store's other refused values.
      return http::error_response(400, refused.what());
    }
  });
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  // An empty `part` is found at position 0, so it counts as contained.
  return unicode::py_lower(text).find(unicode::py_lower(part)) != std::string::npos;
}

http::Response ok() { return ok_response(); }

http::Response answer(const json::Value& body) { return http::json_response(200, body); }

void require_local_mode() {
  if (!auth::is_local_auth_mode()) {
    throw RouteFailure(403, "Server-wide operations are disabled outside local mode.");
  }
}

}  // namespace tarnel::server::ui

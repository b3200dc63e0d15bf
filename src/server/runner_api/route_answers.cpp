/*
 * Turns the exceptions that refuse a request into HTTP answers, so a handler can throw from any
 * depth instead of building an error response itself. Agent routes get this by being wrapped when
 * they are added; other code can call the wrapper directly.
 */
#include "server/runner_api/route_answers.hpp"

#include "common/validation_error.hpp"
#include "server/auth/auth_error.hpp"
#include "server/runner_api/route_failure.hpp"

namespace tarnel::server {

http::Response answer_refusals(const std::function<http::Response()>& route) {
  try {
    return route();
  } catch (const validation::ValidationError& invalid) {
    json::Value body = json::Value::object();
    body["detail"] = validation::to_json(invalid.issues());
    return http::json_response(422, body);
  } catch (const RouteFailure& failure) {
    // The failure itself picks the key: run_not_active keeps the default FailureBody::detail, so
    // it gives 409 with {"detail": "Run is not active: ..."}.
    return failure.body == FailureBody::error ? http::error_response(failure.status, failure.what())
                                              : http::detail_response(failure.status, failure.what());
  } catch (const auth::AuthError& refused) {
    return http::detail_response(refused.status, refused.what());
  }
}

http::Response ok_response() {
  json::Value body = json::Value::object();
  body["ok"] = true;
  return http::json_response(200, body);
}

void add_agent_route(http::Router& router, const char* path, std::function<http::Response(http::Request&)> handler,
                     std::function<bool(const http::Request&)> inline_when) {
  router.add({"POST", path,
              [handler = std::move(handler)](http::Request& request) {
                // Capturing by reference is enough here, since answer_refusals calls the lambda
                // before returning.
                return answer_refusals([&] { return handler(request); });
              },
              http::Execution::worker, http::Lane::agent, std::move(inline_when)});
}

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace tarnel::server

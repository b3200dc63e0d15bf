/*
 * Connects the authentication checks to the HTTP application. install_auth registers two routes
 * and an error mapper; the handlers have no try block, so an AuthError thrown beneath them is left
 * to that mapper. The remaining functions serve callers that want a value, turning the same checks
 * into an optional response or a plain yes or no.
 */
#include "server/auth/auth_routes.hpp"

#include "server/auth/auth_error.hpp"
#include "server/auth/auth_settings.hpp"
#include "server/auth/request_identity.hpp"
#include "server/auth/ws_tickets.hpp"

namespace tarnel::server::auth {
namespace {

http::Response auth_config(http::Request&) {
  const AuthMode mode = get_auth_mode();
  // Enterprise settings are read on each request here, so a missing one throws out of the handler
  // instead of giving a partial answer.
  if (mode == AuthMode::enterprise) return http::json_response(200, public_auth_config());
  json::Value body = json::Value::object();
  body["auth_mode"] = auth_mode_name(mode);
  body["provider"] = mode == AuthMode::test_jwt ? json::Value("test-jwt") : json::Value(nullptr);
  return http::json_response(200, body);
}

http::Response ws_ticket(http::Request& request) {
  return http::json_response(200, issue_ws_ticket(get_request_identity(request)));
}

}  // namespace

ErrorMapper auth_error_mapper() {
  return [](const std::exception& error) -> std::optional<http::Response> {
    if (const auto* refused = dynamic_cast<const AuthError*>(&error)) {
      return http::detail_response(refused->status, refused->what());
    }
    // An empty result means this mapper has no answer for the exception.
    return std::nullopt;
  };
}

std::optional<http::Response> agent_access_refusal(const http::Request& request, const std::string& project_id) {
  try {
    require_agent_identity(request, project_id);
    return std::nullopt;
  } catch (const AuthError& refused) {
    return http::detail_response(refused.status, refused.what());
  }
}

bool redeem_ws_ticket(const std::optional<std::string>& ticket) { return consume_ws_ticket(ticket).has_value(); }

void install_auth(ServerApplication& app) {
  app.add_error_mapper(auth_error_mapper());
  app.router().add({"GET", "/auth/config", auth_config});
  app.router().add({"POST", "/auth/ws-ticket", ws_ticket});
}

}  // namespace tarnel::server::auth

#pragma once
// The /auth routes and the answers of failed checks, plugged into the application.
#include "server/app/server_app.hpp"

namespace tarnel::server::auth {

// Answers AuthError with its status and {"detail": message}.
ErrorMapper auth_error_mapper();

// The agent check for `project_id` as an answer: nullopt when the request's
// agent token may act for the project (or in local mode), else the refusal with
// its status and {"detail": message}. For code that answers rather than throws.
std::optional<http::Response> agent_access_refusal(const http::Request& request, const std::string& project_id);

// True when `ticket` is a valid one-time WebSocket ticket (used up here).
bool redeem_ws_ticket(const std::optional<std::string>& ticket);

// GET /auth/config (no identity needed) and POST /auth/ws-ticket (the request's
// identity gets a one-time WebSocket ticket), plus the error mapper above.
void install_auth(ServerApplication& app);

}  // namespace tarnel::server::auth

#pragma once
// The /auth routes and the answers of failed checks, plugged into the application.
#include "server/app/server_app.hpp"

namespace tarnel::server::auth {

// Answers AuthError with its status and {"detail": message}.
ErrorMapper auth_error_mapper();

// GET /auth/config (no identity needed) and POST /auth/ws-ticket (the request's
// identity gets a one-time WebSocket ticket), plus the error mapper above.
void install_auth(ServerApplication& app);

}  // namespace tarnel::server::auth

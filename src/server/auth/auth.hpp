#pragma once
// Authentication, identities and project roles: everything a route needs.
//   request_identity.hpp  the checks (get_request_identity, require_*)
//   identity.hpp          AuthIdentity, the local identity, roles, serialize_identity
//   ws_tickets.hpp        one-time WebSocket tickets
//   auth_settings.hpp     the mode and its settings
//   auth_error.hpp        AuthError (answered with its status) and AuthConfigError (500)
//   auth_routes.hpp       /auth routes and the error mapper
#include "server/auth/auth_error.hpp"
#include "server/auth/auth_settings.hpp"
#include "server/auth/identity.hpp"
#include "server/auth/request_identity.hpp"
#include "server/auth/ws_tickets.hpp"

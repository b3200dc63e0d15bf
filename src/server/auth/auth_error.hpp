#pragma once
// Failures of the authentication and access checks.
#include <stdexcept>
#include <string>

namespace tarnel::server::auth {

// A refused request: answered with `status` and {"detail": message} by the
// application's auth error mapper (see auth_routes.hpp). Messages never carry a
// token or any part of one.
struct AuthError : std::runtime_error {
  AuthError(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
  int status;  // 400, 401, 403 or 404
};

// A setting that makes the checks impossible (an unknown mode, a missing
// enterprise setting, an unreachable discovery document). Not mapped: it reaches
// the application's crash handling and answers 500.
struct AuthConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tarnel::server::auth

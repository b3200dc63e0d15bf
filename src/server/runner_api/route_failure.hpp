#pragma once
// A refused runner or internal request: answered with `status` and either
// {"detail": message} (access, run state, internal routes) or {"error": message}
// (the log and session I/O handlers).
#include <stdexcept>
#include <string>

namespace tarnel::server {

enum class FailureBody { detail, error };

struct RouteFailure : std::runtime_error {
  RouteFailure(int status, const std::string& message, FailureBody body = FailureBody::detail)
      : std::runtime_error(message), status(status), body(body) {}
  int status;
  FailureBody body;
};

// 409 "Run is not active: {run_id}".
inline RouteFailure run_not_active(const std::string& run_id) {
  return RouteFailure(409, "Run is not active: " + run_id);
}

}  // namespace tarnel::server

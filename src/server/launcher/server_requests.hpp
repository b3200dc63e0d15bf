#pragma once
// The launcher's requests to a running server: one request, 2 s limit.
#include <string>

namespace tarnel::server {

// True when GET {base_url}/health answers 200 with a JSON object whose "status"
// is "ok" and whose "service" is "tarnel".
bool probe_health(const std::string& base_url, double timeout_seconds = 2.0);

// True when POST {base_url}{path} (no body) answers 200.
bool post_to_server(const std::string& base_url, const std::string& path, double timeout_seconds = 2.0);

}  // namespace tarnel::server

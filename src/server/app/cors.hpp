#pragma once
// Cross-origin policy and the browser guard of local mode.
//
// Local mode has no login, so web pages must not drive the server: a request
// whose Host is not a loopback name (or the configured HOST) is refused, which
// defeats DNS rebinding, and a request carrying a browser Origin is refused
// unless that origin is loopback-hosted, uses a non-web application scheme, or
// is listed in TARNEL_CORS_ORIGINS. Clients that send no Origin (the runner,
// the command-line tool, the desktop application) are unaffected.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_message.hpp"

namespace tarnel::server {

struct CorsPolicy {
  std::vector<std::string> allowed_origins;  // empty means "*"
  bool allow_any() const { return allowed_origins.empty(); }
};

// Parses TARNEL_CORS_ORIGINS: comma-separated, entries trimmed, empty entries
// dropped; unset or nothing left means "*".
CorsPolicy parse_cors_origins(const char* value);

// True for a host name (without port) on the loopback interface.
bool is_loopback_host(std::string_view host);

// Splits "host:port", "[v6]:port" or "host" into the bare host.
std::string host_without_port(std::string_view host_header);

// The refusal of local mode's browser guard, or nullopt when the request may pass.
std::optional<http::Response> guard_local_request(const http::Request& request, const CorsPolicy& policy,
                                                  const std::string& configured_host);

// The answer to a CORS preflight (OPTIONS with Origin and
// Access-Control-Request-Method), or nullopt when the request is not one.
std::optional<http::Response> answer_preflight(const http::Request& request, const CorsPolicy& policy);

// Adds the CORS headers of an allowed origin to an ordinary answer.
void add_cors_headers(const http::Request& request, const CorsPolicy& policy, http::Response& response);

}  // namespace tarnel::server

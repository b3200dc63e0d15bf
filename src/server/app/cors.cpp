/*
 * Requests are judged here in two separate steps that share one CorsPolicy. The guard compares the
 * Host and Origin headers with loopback names, the configured host and the list, and returns a 403
 * or nothing. The preflight answer and the response headers look only at the list, so an origin
 * the guard lets through can still get no CORS headers. An empty list means any origin to these
 * two, but gives the guard no extra permission.
 */
#include "server/app/cors.hpp"

#include <algorithm>

#include "common/unicode.hpp"

namespace tarnel::server {
namespace {

constexpr const char* kAllowedMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr const char* kAllowedHeaders = "Authorization, Content-Type, x-tarnel-agent-token";

// Exact, case-sensitive match on the whole origin, port included. An empty list gives false, so
// callers for which empty means any origin test allow_any() first.
bool listed(const CorsPolicy& policy, std::string_view origin) {
  return std::find(policy.allowed_origins.begin(), policy.allowed_origins.end(), origin) !=
         policy.allowed_origins.end();
}

// The scheme and host of an origin such as "http://localhost:3000".
bool split_origin(std::string_view origin, std::string& scheme, std::string& host) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = unicode::py_lower(origin.substr(0, sep));
  host = host_without_port(origin.substr(sep + 3));
  return true;
}

// chrome-extension, moz-extension, safari-web-extension, safari-extension,
// webkit-extension, ms-browser-extension, ...
bool is_browser_extension_scheme(std::string_view scheme) {
  return scheme == "extension" || scheme.ends_with("-extension");
}

bool origin_allowed(const CorsPolicy& policy, std::string_view origin) {
  // The list goes first, so an explicit entry can admit an extension page or "null", which the
  // checks below would refuse.
  if (listed(policy, origin)) return true;
  std::string scheme, host;
  if (!split_origin(origin, scheme, host)) return false;  // "null" and other opaque origins
  // A browser extension's pages are web content, with no more right to drive the
  // server than any other page; other schemes are desktop applications' own.
  if (is_browser_extension_scheme(scheme)) return false;
  if (scheme != "http" && scheme != "https") return true;
  return is_loopback_host(host);
}

}  // namespace

CorsPolicy parse_cors_origins(const char* value) {
  CorsPolicy policy;
  if (value == nullptr) return policy;
  std::string_view rest(value);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = unicode::py_strip(rest.substr(0, comma));
    if (!entry.empty() && entry != "*") policy.allowed_origins.emplace_back(entry);
    // A "*" in any position discards the entries collected so far: "a, *" yields the empty list,
    // not one holding "a".
    if (entry == "*") return CorsPolicy{};
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return policy;
}

std::string host_without_port(std::string_view host_header) {
  std::string_view host = host_header;
  if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  // The port is dropped along with the brackets: "[::1]:8080" has its "]" at index 4, so three
  // characters from index 1 give "::1". Without a closing bracket the rest is kept.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    return unicode::py_lower(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const std::size_t colon = host.find(':');
  // More than one colon: a bare IPv6 literal without a port.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return unicode::py_lower(host);
}

// Expects the lowercase form that host_without_port returns; "LOCALHOST" would not match.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  // A prefix test alone would accept a DNS name such as "127.0.0.1.example", refused here for its
  // letters. The short form "127.1" fails for having one dot.
  int dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::optional<http::Response> guard_local_request(const http::Request& request, const CorsPolicy& policy,
                                                  const std::string& configured_host) {
  if (const auto host_header = request.headers.get("host")) {
    const std::string host = host_without_port(*host_header);
    // Both sides pass through host_without_port, so a port or capitals in the configured host do
    // not prevent a match.
    if (!is_loopback_host(host) && host != host_without_port(configured_host)) {
      return http::detail_response(403, "Host not allowed: the local server answers only loopback names.");
    }
  }
  if (const auto origin = request.headers.get("origin")) {
    if (!origin_allowed(policy, *origin)) {
      return http::detail_response(403, "Origin not allowed: add it to TARNEL_CORS_ORIGINS to let that page in.");
    }
  }
  return std::nullopt;
}

std::optional<http::Response> answer_preflight(const http::Request& request, const CorsPolicy& policy) {
  if (request.method != "OPTIONS") return std::nullopt;
  const auto origin = request.headers.get("origin");
  if (!origin || !request.headers.has("access-control-request-method")) return std::nullopt;
  // Loopback origins get no exception here: with a nonempty list, an unlisted one passes the guard
  // but its preflight is answered 400.
  if (!policy.allow_any() && !listed(policy, *origin)) {
    return http::text_response(400, "Disallowed CORS origin");
  }
  http::Response response = http::text_response(200, "OK");
  response.headers.set("access-control-allow-methods", kAllowedMethods);
  response.headers.set("access-control-allow-headers", kAllowedHeaders);
  response.headers.set("access-control-max-age", "600");
  add_cors_headers(request, policy, response);
  return response;
}

void add_cors_headers(const http::Request& request, const CorsPolicy& policy, http::Response& response) {
  const auto origin = request.headers.get("origin");
  if (!origin) return;
  if (policy.allow_any()) {
    response.headers.set("access-control-allow-origin", "*");
  } else if (listed(policy, *origin)) {
    response.headers.set("access-control-allow-origin", *origin);
    // The answer now depends on the request's origin, so a cache must not reuse it for another
    // one; the "*" answer is the same for all.
    response.headers.set("vary", "Origin");
  }
}

}  // namespace tarnel::server

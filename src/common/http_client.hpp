#pragma once
// A small synchronous HTTP client (libcurl) for the tools and the server's own
// outgoing calls. Only http and https are spoken; redirects are never followed,
// so a credential sent to one host cannot be carried to another.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarnel::http_client {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; set a content-type header with it
  double timeout_seconds = 10.0;    // whole exchange, connection included
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_case_name) const;
};

// No answer: connection refused, time-out, bad URL, unsupported scheme.
// what() is one line with curl's reason, never the request's headers.
struct TransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sends one request and returns the answer, whatever its status.
// Throws TransportError when no answer arrives. Thread-safe.
Response send(const Request& request);

}  // namespace tarnel::http_client

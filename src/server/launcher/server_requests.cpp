/*
 * Wraps the launcher's two kinds of HTTP request so that an unreachable server reads as false and
 * not as an exception.
 */
#include "server/launcher/server_requests.hpp"

#include "common/http_client.hpp"
#include "common/json_text.hpp"

namespace tarnel::server {

bool probe_health(const std::string& base_url, double timeout_seconds) {
  try {
    const auto answer = http_client::send({.method = "GET", .url = base_url + "/health", .timeout_seconds = timeout_seconds});
    if (answer.status != 200) return false;
    const json::Value body = json::parse_tolerant(answer.body);
    // A missing member reads as null and fails the comparison, so another program answering 200 on
    // this port is not mistaken for the server.
    return body.is_object() && body.value("status", json::Value()) == "ok" &&
           body.value("service", json::Value()) == "tarnel";
  } catch (const http_client::TransportError&) {
    return false;
  } catch (const json::ParseError&) {
    return false;
  }
}

bool post_to_server(const std::string& base_url, const std::string& path, double timeout_seconds) {
  try {
    // Any status but 200 gives false too, so callers cannot tell a refusal from no server at all.
    return http_client::send({.method = "POST", .url = base_url + path, .timeout_seconds = timeout_seconds}).status == 200;
  } catch (const http_client::TransportError&) {
    return false;
  }
}

}  // namespace tarnel::server

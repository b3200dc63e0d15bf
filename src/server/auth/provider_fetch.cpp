/*
 * Performs one GET and folds a transport error, a status of 400 or more and an unparsable body
 * into the same nullopt, so callers cannot tell these apart.
 */
#include "server/auth/provider_fetch.hpp"

#include "common/http_client.hpp"
#include "server/auth/jwt_parts.hpp"

namespace tarnel::server::auth {

std::optional<json::Value> fetch_json_document(const std::string& url, double timeout_seconds) {
  try {
    const auto answer = http_client::send({.method = "GET",
                                           .url = url,
                                           .headers = {{"accept", "application/json"}},
                                           .body = std::nullopt,
                                           .timeout_seconds = timeout_seconds});
    // A status such as 204 or 304 passes this test and is then judged by its body alone.
    if (answer.status >= 400) return std::nullopt;
    return parse_json(answer.body);
  } catch (const http_client::TransportError&) {
    return std::nullopt;
  }
}

}  // namespace tarnel::server::auth

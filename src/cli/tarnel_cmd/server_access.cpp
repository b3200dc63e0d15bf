/*
 * Sends one request to the local backend and turns its outcome into a JSON value. An unhealthy
 * server leaves by exception, while transport failures, refusals and unreadable bodies come back
 * as failure objects, so callers have to test the result with is_failure. Query names and values
 * pass through the percent-encoder on the way out, but the path is used as given: callers encode
 * ids with path_segment first.
 */
#include "cli/tarnel_cmd/server_access.hpp"

#include "cli/tarnel_cmd/tool_output.hpp"
#include "common/constants.hpp"
#include "common/http_client.hpp"
#include "common/unicode.hpp"
#include "server/launcher/server_requests.hpp"

namespace tarnel::cli {
namespace {

// Blank text counts as absent, but text that passes is returned untrimmed.
std::optional<std::string> non_blank_text(const json::Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  const auto& text = member->get_ref<const std::string&>();
  if (unicode::py_strip(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

void require_healthy_server() {
  const auto& base_url = constants::constants().LOCAL_TARNEL_BACKEND_URL;
  // The probe runs before each request, so a long series of page fetches pays for one probe per
  // page.
  if (server::probe_health(base_url, 2.0)) return;
  fail("Tarnel backend is not reachable at " + base_url +
       ". Open the Tarnel desktop app, or use the remote desktop app for enterprise backends.");
}

std::string refused_request_detail(const std::string& body) {
  json::Value parsed;
  try {
    parsed = json::parse_tolerant(body);
  } catch (const json::ParseError&) {
    const auto trimmed = unicode::py_strip(body);
    return trimmed.empty() ? "Server error" : std::string(trimmed);
  }
  // Valid JSON that is not an object, such as a list or a bare string, gives "Server error"; the
  // raw body is quoted only when it does not parse.
  if (parsed.is_object()) {
    if (auto detail = non_blank_text(parsed, "detail")) return *detail;
    if (auto error = non_blank_text(parsed, "error")) return *error;
  }
  return "Server error";
}

std::string path_segment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that those above 127 give valid table indexes. "/" is 0x2F: the
  // high half 2 and the low half 15 give "%2F". Text in UTF-8 is escaped byte by byte.
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // The first pair finds the text still empty and gets "?", later ones "&".
    out += out.empty() ? '?' : '&';
    out += path_segment(name) + "=" + path_segment(value);
  }
  return out;
}

json::Value server_request(const std::string& method, const std::string& path, const QueryParams& params,
                           const std::optional<json::Value>& body, double timeout_seconds) {
  require_healthy_server();
  http_client::Request request;
  request.method = method;
  request.url = constants::constants().LOCAL_TARNEL_BACKEND_URL + path + encode_query(params);
  request.timeout_seconds = timeout_seconds;
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = json::dumps(*body, json::form_compact());
  }
  http_client::Response answer;
  try {
    answer = http_client::send(request);
  } catch (const http_client::TransportError& e) {
    return failure(std::string("Connection failed: ") + e.what());
  }
  if (answer.status < 200 || answer.status >= 300) {
    json::Value refused = failure(refused_request_detail(answer.body));
    // Only a refusal carries "code", which tells it from the other failures here. A 404 with
    // {"detail": "No run"} becomes status "error", error "No run", code 404.
    refused["code"] = answer.status;
    return refused;
  }
  try {
    return json::parse_tolerant(answer.body);
  } catch (const json::ParseError& e) {
    return failure(std::string("Invalid JSON response: ") + e.what());
  }
}

}  // namespace tarnel::cli

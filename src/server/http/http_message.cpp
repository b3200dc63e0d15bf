/*
 * Turns raw query and path text into the fields handlers look up, and builds their common answers.
 * parse_query splits a query string and passes each piece through percent_decode, giving the pairs
 * that query_param searches. The lookups scan from the front, so the earliest of several equal
 * names wins. The JSON answers all go through json_response and share its strict, compact writing.
 */
#include "server/http/http_message.hpp"

#include <algorithm>

namespace tarnel::http {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only A to Z are folded, whatever the locale: 'A' (65) becomes 97, 'a'. Other bytes
           // must match exactly.
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

void Headers::set(std::string_view name, std::string value) {
  // Dropping the old fields first leaves one field, at the end of the list and with the spelling
  // given here.
  std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [key, value] : query_params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string Request::path_param(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return value;
  }
  return {};
}

Response json_response(int status, const json::Value& body) {
  Response response;
  response.status = status;
  json::WriteOptions options = json::form_compact_unicode();
  options.allow_nan = false;  // answers are strict JSON
  response.body = json::dumps(body, options);
  response.headers.set("content-type", "application/json");
  return response;
}

Response detail_response(int status, std::string_view message) {
  json::Value body = json::Value::object();
  body["detail"] = std::string(message);
  return json_response(status, body);
}

Response error_response(int status, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  return json_response(status, body);
}

Response text_response(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers.set("content-type", std::move(content_type));
  return response;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two characters after the percent sign, so a trailing "%4" is copied as it
    // stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, 'A'. The result is not decoded again, so "%2541" becomes
        // "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its name or
    // value.
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first equals sign splits: "a=1=2" gives "a" and "1=2".
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(percent_decode(part, true), "");
    } else {
      params.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
    }
  }
  return params;
}

}  // namespace tarnel::http

/*
 * Reduces an error body to one log text by trying the most specific source first and falling back
 * to a wider one when it yields nothing.
 */
#include "server/app/failure_detail.hpp"

#include "common/unicode.hpp"

namespace tarnel::server {

std::optional<std::string> render_detail_value(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const std::string_view trimmed = unicode::py_strip(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return json::dumps(value, json::form_sorted_unicode());
}

std::optional<std::string> failure_detail(std::string_view body) {
  if (body.empty()) return std::nullopt;
  if (!unicode::is_valid_utf8(body)) return std::nullopt;
  json::Value parsed;
  try {
    parsed = json::parse_tolerant(body);
  } catch (const json::ParseError&) {
    const std::string_view trimmed = unicode::py_strip(body);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (parsed.is_object()) {
    if (parsed.contains("detail")) {
      if (auto text = render_detail_value(parsed["detail"])) return text;
    }
    if (parsed.contains("error")) {
      if (auto text = render_detail_value(parsed["error"])) return text;
    }
  }
  // Also reached when both fields are missing, null or blank: {"detail": null, "code": 7} is
  // logged as the whole object, while a bare null gives nothing.
  return render_detail_value(parsed);
}

}  // namespace tarnel::server

/*
 * Turns an error response body into display text: the body is parsed once, candidates are tried in
 * order, and the first that renders to non-blank text wins.
 */
#include "common/error_detail.hpp"

#include "common/unicode.hpp"

namespace tarnel::http {

std::optional<std::string> render_detail_value(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const std::string_view text = unicode::py_strip(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return json::dumps(value, json::form_sorted_unicode());
}

std::optional<std::string> find_error_detail(std::string_view body) {
  json::Value parsed;
  try {
    parsed = json::parse_tolerant(body);
  } catch (const json::ParseError&) {
    if (!unicode::is_valid_utf8(body)) return std::nullopt;
    const std::string_view text = unicode::py_strip(body);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  if (parsed.is_object()) {
    // A null or blank member counts as absent, so {"detail": " ", "error": "x"} gives "x"; with
    // neither usable, the whole object is rendered.
    for (const char* member : {"detail", "error"}) {
      const auto found = parsed.find(member);
      if (found == parsed.end()) continue;
      if (auto text = render_detail_value(*found)) return text;
    }
  }
  return render_detail_value(parsed);
}

}  // namespace tarnel::http

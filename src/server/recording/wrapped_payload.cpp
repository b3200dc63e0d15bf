#include "server/recording/wrapped_payload.hpp"

namespace tarnel::server::recording {

WrappedPayload wrapped_payload_of(const json::Value& parsed) {
  if (!parsed.is_object()) return {parsed, parsed};
  const auto raw = parsed.find("raw");
  const auto to_show = parsed.find("to_show");
  if (raw == parsed.end() && to_show == parsed.end()) return {parsed, parsed};
  WrappedPayload payload;
  payload.raw = raw == parsed.end() ? json::Value() : *raw;
  payload.to_show = to_show == parsed.end() ? payload.raw : *to_show;
  return payload;
}

WrappedPayload load_wrapped_payload(std::optional<std::string_view> text) {
  if (!text || text->empty()) return {json::Value::object(), json::Value::object()};
  try {
    return wrapped_payload_of(json::parse_tolerant(*text));
  } catch (const json::ParseError&) {
    return {json::Value::object(), json::Value::object()};
  }
}

}  // namespace tarnel::server::recording

#include "server/recording/wrapped_payload.hpp"

namespace tarnel::server::recording {

namespace {

// Reads an envelope of its own: the members move out, and only a "raw" that
// also stands for a missing "to_show" is copied.
WrappedPayload wrapped_payload_from(json::Value parsed) {
  const auto raw = parsed.is_object() ? parsed.find("raw") : parsed.end();
  const auto to_show = parsed.is_object() ? parsed.find("to_show") : parsed.end();
  if (raw == parsed.end() && to_show == parsed.end()) return {parsed, std::move(parsed)};
  WrappedPayload payload;
  if (raw != parsed.end()) payload.raw = std::move(*raw);
  payload.to_show = to_show == parsed.end() ? payload.raw : std::move(*to_show);
  return payload;
}

}  // namespace

WrappedPayload wrapped_payload_of(json::Value parsed) { return wrapped_payload_from(std::move(parsed)); }

WrappedPayload load_wrapped_payload(std::optional<std::string_view> text) {
  if (!text || text->empty()) return {json::Value::object(), json::Value::object()};
  try {
    return wrapped_payload_from(json::parse_tolerant(*text));
  } catch (const json::ParseError&) {
    return {json::Value::object(), json::Value::object()};
  }
}

}  // namespace tarnel::server::recording

/*
 * Writes the state changes of a process as prefixed one-line JSON events and reads such lines
 * back. Emission checks the environment switch, has the formatter build the whole line, then
 * writes and flushes it under one mutex. Parsing strips the same prefix and requires the same
 * three keys the formatter sets first.
 */
#include "common/lifecycle.hpp"

#include <cstdlib>
#include <mutex>

#include "common/redaction.hpp"

namespace tarnel::lifecycle {
namespace {

std::mutex emission_mutex;

}  // namespace

bool lifecycle_stdio_enabled() {
  const char* value = std::getenv("TARNEL_LIFECYCLE_STDIO");
  // getenv gives null for an unset variable, so that test must come before the string_view is
  // built from the pointer.
  return value != nullptr && std::string_view(value) == "1";
}

std::string format_lifecycle_line(std::string_view component, std::string_view state,
                                  const PayloadEntries& payload) {
  json::Value event = json::Value::object();
  event["type"] = "lifecycle";
  event["component"] = std::string(component);
  event["state"] = std::string(state);
  for (const auto& [key, value] : payload) {
    if (value.is_null()) continue;
    event[key] = key == "message" && value.is_string()
                     ? json::Value(redaction::redact_secret_like_text(value.get_ref<const std::string&>()))
                     : value;
  }
  return std::string(LIFECYCLE_PREFIX) + json::dumps(event, json::form_compact());
}

bool emit_lifecycle_event(std::string_view component, std::string_view state, const PayloadEntries& payload,
                          std::FILE* out) {
  if (!lifecycle_stdio_enabled()) return true;
  // The text is built before the lock is taken, so other threads wait only for the write and the
  // flush.
  const std::string line = format_lifecycle_line(component, state, payload) + "\n";
  const std::lock_guard<std::mutex> lock(emission_mutex);
  const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  // fflush stands first so that it runs even after a short write; with the operands swapped, &&
  // would skip it.
  return std::fflush(out) == 0 && written;
}

std::optional<json::Value> parse_lifecycle_line(std::string_view line) {
  // substr clamps to the length of the line, so a line shorter than the prefix compares unequal
  // instead of throwing.
  if (line.substr(0, LIFECYCLE_PREFIX.size()) != LIFECYCLE_PREFIX) return std::nullopt;
  json::Value event;
  try {
    event = json::parse_tolerant(line.substr(LIFECYCLE_PREFIX.size()));
  } catch (const json::ParseError&) {
    return std::nullopt;  // not a lifecycle line: passed over
  }
  if (!event.is_object()) return std::nullopt;
  const auto type = event.find("type");
  const auto component = event.find("component");
  const auto state = event.find("state");
  if (type == event.end() || *type != "lifecycle") return std::nullopt;
  if (component == event.end() || !component->is_string()) return std::nullopt;
  if (state == event.end() || !state->is_string()) return std::nullopt;
  return event;
}

}  // namespace tarnel::lifecycle

/*
 * Checks trace-chat messages and copies only their role and content into a new list. Both entry
 * points use the same message check but treat a problem differently: validation of a given history
 * throws, while reading a stored one falls back to an empty list.
 */
#include "storage/trace_chat_history.hpp"

#include <optional>
#include <string>

#include "common/py_repr.hpp"
#include "storage/errors.hpp"

namespace tarnel::storage {

namespace {

// The problem of message `index`, or none when it is a valid message.
std::optional<std::string> message_problem(const json::Value& message, std::size_t index) {
  // The index counts from zero, so the first message is reported as message 0.
  const std::string prefix = "Trace chat message " + std::to_string(index);
  if (!message.is_object()) return prefix + " must be an object.";
  const auto role = message.find("role");
  const bool valid_role = role != message.end() && role->is_string() &&
                          (*role == "user" || *role == "assistant");
  if (!valid_role) {
    return prefix + " has invalid role: " + text::py_repr_of(role == message.end() ? json::Value() : *role) + ".";
  }
  const auto content = message.find("content");
  // An empty string passes, since only the type of the content is checked.
  if (content == message.end() || !content->is_string()) return prefix + " content must be a string.";
  return std::nullopt;
}

// Call it only after `message_problem` found nothing, because `at` throws on a missing member.
json::Value role_and_content(const json::Value& message) {
  return {{"role", message.at("role")}, {"content", message.at("content")}};
}

}  // namespace

json::Value validate_trace_chat_history(const json::Value& history) {
  if (!history.is_array()) throw BadRequestError("Trace chat history must be a list.");
  json::Value cleaned = json::Value::array();
  for (std::size_t i = 0; i < history.size(); ++i) {
    // Checking before copying stops at the first bad message, and no partial list reaches the
    // caller.
    if (auto problem = message_problem(history[i], i)) throw BadRequestError(*problem);
    cleaned.push_back(role_and_content(history[i]));
  }
  return cleaned;
}

json::Value parse_stored_trace_chat_history(const json::Value& stored) {
  json::Value empty = json::Value::array();
  if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return empty;
  json::Value parsed;
  try {
    parsed = json::parse_tolerant(stored.get_ref<const std::string&>());
  } catch (const json::ParseError&) {
    return empty;
  }
  if (!parsed.is_array()) return empty;
  json::Value cleaned = json::Value::array();
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    // One bad message discards the whole history, including messages already copied, rather than
    // returning a conversation with gaps.
    if (message_problem(parsed[i], i)) return empty;
    cleaned.push_back(role_and_content(parsed[i]));
  }
  return cleaned;
}

}  // namespace tarnel::storage

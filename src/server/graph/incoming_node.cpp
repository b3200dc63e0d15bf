/*
 * Converts a JSON object into an IncomingNode, and throws std::invalid_argument for a missing
 * required member or an unreadable latency. Text members of other types are converted to text
 * rather than refused. Most optional members treat null like absence; the flag reader accepts any
 * type and never rejects a value.
 */
#include "server/graph/incoming_node.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "common/py_repr.hpp"
#include "common/unicode.hpp"

namespace tarnel::server::graph {

namespace {

// Only absence is refused; a member that is present but null still goes through py_str_of.
std::string required_text(const json::Value& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end()) throw std::invalid_argument(std::string("Node member ") + key + " is required.");
  return text::py_str_of(*it);
}

// The pointer leads into `data` and is valid only while that object lives unchanged.
const json::Value* optional_member(const json::Value& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> optional_text(const json::Value& data, const char* key) {
  const json::Value* value = optional_member(data, key);
  if (!value) return std::nullopt;
  return text::py_str_of(*value);
}

double real_number(const json::Value& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    const std::string text(unicode::py_strip(value.get_ref<const std::string&>()));
    // Empty text must be kept out, because strtod would convert nothing and leave `end` at the
    // start, which for empty text is also its end, and the test below would accept it as 0.
    if (!text.empty()) {
      char* end = nullptr;
      errno = 0;
      const double parsed = std::strtod(text.c_str(), &end);
      // The whole text must be consumed: " 1.5 " is stripped and gives 1.5, while "1.5s" stops at
      // the "s" and is refused.
      if (end == text.c_str() + text.size()) return parsed;
    }
  }
  throw std::invalid_argument("Node member latency_seconds must be a number.");
}

}  // namespace

// Text is compared without case or outer blanks, so " Yes " is true and "on" is false.
// Floating-point numbers, null, lists and objects are false, even 1.0.
bool read_bool_flag(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_string()) {
    const std::string text = unicode::py_lower(unicode::py_strip(value.get_ref<const std::string&>()));
    return text == "1" || text == "yes" || text == "true";
  }
  return false;
}

IncomingNode IncomingNode::from_dict(const json::Value& data) {
  if (!data.is_object()) throw std::invalid_argument("Node must be an object.");
  IncomingNode node;
  node.uuid = required_text(data, "uuid");
  node.input = required_text(data, "input");
  node.output = required_text(data, "output");
  node.label = required_text(data, "label");
  if (const json::Value* latency = optional_member(data, "latency_seconds")) node.latency_seconds = real_number(*latency);
  node.status = optional_text(data, "status");
  node.error_message = optional_text(data, "error_message");
  // An absent flag keeps the default of IncomingNode, while an explicit null is read as false.
  if (const auto it = data.find("annotation_focus"); it != data.end()) node.annotation_focus = read_bool_flag(*it);
  node.stack_trace = optional_text(data, "stack_trace");
  node.node_kind = optional_text(data, "node_kind");
  node.raw_node_name = optional_text(data, "raw_node_name");
  return node;
}

}  // namespace tarnel::server::graph

#pragma once
// One node as it arrives for insertion into a live run graph: from the runner's
// add-node route or from the add-node message that finalizing a call builds.
// Only `uuid` and `raw_node_name` reach the graph; the other fields travel with
// the message to the LLM-call record and the user interfaces.
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::server::graph {

struct IncomingNode {
  std::string uuid;
  std::string input;   // JSON of the input display view
  std::string output;  // JSON of the output display view
  std::string label;
  std::optional<double> latency_seconds;
  std::optional<std::string> status;
  std::optional<std::string> error_message;
  bool annotation_focus = false;
  std::optional<std::string> stack_trace;
  std::optional<std::string> node_kind;
  std::optional<std::string> raw_node_name;

  bool operator==(const IncomingNode&) const = default;

  // `uuid`, `input`, `output` and `label` must be present (any value is turned
  // into text: strings as they are, other values as their JSON text). Optional
  // members are absent when missing or null. Throws std::invalid_argument naming
  // the member when `data` is not an object, a required member is missing, or
  // `latency_seconds` is not a number (or numeric text).
  static IncomingNode from_dict(const json::Value& data);
};

// The lenient boolean of node flags: a boolean as it is, a whole number when not
// 0, text when trimmed and lower-cased it is "1", "yes" or "true"; anything else
// (null included) is false.
bool read_bool_flag(const json::Value& value);

}  // namespace tarnel::server::graph

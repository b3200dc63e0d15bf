#pragma once
// A run's dataflow graph topology as it is stored in a run's `graph_topology`:
// {"nodes": [{"uuid", "step_id", "raw_node_name"?}], "edges": [{"id",
// "source_uuid", "target_uuid"}]}, written with Python's default separators and
// the keys in that order. Everything else about a node lives on its LLM-call row.
//
// Plain records: the live graph's behaviour (adding nodes and edges) belongs to
// the run server, which builds on these.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::storage {

struct GraphNode {
  std::string uuid;
  std::int64_t step_id = 0;  // 1-based position in first-seen order
  std::optional<std::string> raw_node_name;

  bool operator==(const GraphNode&) const = default;

  // "raw_node_name" only when the node has one.
  json::Value to_dict() const;
  // Throws std::invalid_argument when "uuid" is missing or not text, or "step_id"
  // is missing or not a whole number.
  static GraphNode from_dict(const json::Value& data);
};

struct GraphEdge {
  std::string id;  // "e" + source + "-" + target
  std::string source_uuid;
  std::string target_uuid;

  bool operator==(const GraphEdge&) const = default;

  json::Value to_dict() const;
  // Throws std::invalid_argument when a member is missing or not text.
  static GraphEdge from_dict(const json::Value& data);
};

struct RunGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;

  bool operator==(const RunGraph&) const = default;

  json::Value to_dict() const;
  // The topology JSON text.
  std::string to_json_string() const;
  // Null or an empty object give an empty graph; missing lists read as empty.
  // Throws std::invalid_argument on a malformed node or edge.
  static RunGraph from_dict(const json::Value& data);
  // Empty or missing text gives an empty graph; otherwise large-string references
  // are restored first. Throws json::ParseError or std::invalid_argument.
  static RunGraph from_json_string(const std::optional<std::string>& text);
};

}  // namespace tarnel::storage

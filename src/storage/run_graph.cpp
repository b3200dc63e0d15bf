/*
 * Converts a run's graph between its records and the JSON text kept in storage. Writing goes from
 * the graph through each node and edge to one object and then to text; reading restores the text,
 * parses it and checks each record on the way back. Reading is strict about the members of a
 * record but lenient about a missing graph or list, which read as empty. The first bad record
 * throws, so a caller never receives a partly read graph.
 */
#include "storage/run_graph.hpp"

#include <cmath>
#include <stdexcept>

#include "storage/blob_store.hpp"

namespace tarnel::storage {

namespace {

// A missing member, a null and a value of another type all give the same error; `record` only
// names the kind of record in the message.
std::string text_member(const json::Value& data, const char* key, const char* record) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) {
    throw std::invalid_argument(std::string(record) + " member " + key + " must be text.");
  }
  return it->get<std::string>();
}

// Accepts a float that holds a whole number, so 3.0 reads as 3, while 3.5, text and null throw.
std::int64_t whole_number_member(const json::Value& data, const char* key, const char* record) {
  const auto it = data.find(key);
  if (it != data.end()) {
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
      const double value = it->get<double>();
      // The finite test is needed because infinity equals its own truncation and would otherwise
      // pass as whole.
      if (std::isfinite(value) && value == std::trunc(value)) return static_cast<std::int64_t>(value);
    }
  }
  throw std::invalid_argument(std::string(record) + " member " + key + " must be a whole number.");
}

const json::Value& list_member(const json::Value& data, const char* key) {
  // Static because the function returns a reference, which must stay valid after the call when the
  // list is absent.
  static const json::Value empty = json::Value::array();
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return empty;
  if (!it->is_array()) throw std::invalid_argument(std::string("Graph member ") + key + " must be a list.");
  return *it;
}

}  // namespace

json::Value GraphNode::to_dict() const {
  json::Value out = {{"uuid", uuid}, {"step_id", step_id}};
  if (raw_node_name) out["raw_node_name"] = *raw_node_name;
  return out;
}

GraphNode GraphNode::from_dict(const json::Value& data) {
  if (!data.is_object()) throw std::invalid_argument("Graph node must be an object.");
  GraphNode node;
  node.uuid = text_member(data, "uuid", "Graph node");
  node.step_id = whole_number_member(data, "step_id", "Graph node");
  const auto raw = data.find("raw_node_name");
  // A null name reads the same as no name, and `to_dict` then leaves the key out, so a null does
  // not survive a round trip. A name that is neither null nor text still throws.
  if (raw != data.end() && !raw->is_null()) node.raw_node_name = text_member(data, "raw_node_name", "Graph node");
  return node;
}

json::Value GraphEdge::to_dict() const {
  return {{"id", id}, {"source_uuid", source_uuid}, {"target_uuid", target_uuid}};
}

GraphEdge GraphEdge::from_dict(const json::Value& data) {
  if (!data.is_object()) throw std::invalid_argument("Graph edge must be an object.");
  // Braced initialisers are evaluated left to right, so an edge lacking several members is
  // reported by the first of them, "id" before "source_uuid".
  return GraphEdge{text_member(data, "id", "Graph edge"), text_member(data, "source_uuid", "Graph edge"),
                   text_member(data, "target_uuid", "Graph edge")};
}

json::Value RunGraph::to_dict() const {
  // Both lists are created up front, so an empty graph is still written with "nodes" and "edges"
  // as empty lists.
  json::Value out = {{"nodes", json::Value::array()}, {"edges", json::Value::array()}};
  for (const auto& node : nodes) out["nodes"].push_back(node.to_dict());
  for (const auto& edge : edges) out["edges"].push_back(edge.to_dict());
  return out;
}

std::string RunGraph::to_json_string() const { return json::dumps(to_dict()); }

RunGraph RunGraph::from_dict(const json::Value& data) {
  RunGraph graph;
  if (data.is_null()) return graph;
  if (!data.is_object()) throw std::invalid_argument("Graph topology must be an object.");
  for (const auto& node : list_member(data, "nodes")) graph.nodes.push_back(GraphNode::from_dict(node));
  for (const auto& edge : list_member(data, "edges")) graph.edges.push_back(GraphEdge::from_dict(edge));
  return graph;
}

RunGraph RunGraph::from_json_string(const std::optional<std::string>& text) {
  if (!text || text->empty()) return RunGraph{};
  // Restoring must precede parsing, since `RunsMixin::update_graph_topology` externalizes the text
  // before storing it. The JSON text "null" parses to null and so gives an empty graph.
  return from_dict(json::parse_tolerant(restore(*text)));
}

}  // namespace tarnel::storage

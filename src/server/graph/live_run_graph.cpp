/*
 * Builds a run's graph one node at a time, with indexes over node positions and edge ids. The
 * constructor fills both indexes from the topology it takes over, and add_node then extends lists
 * and indexes together. Nodes are only appended and never reordered, so a position stored in the
 * index stays right.
 */
#include "server/graph/live_run_graph.hpp"

#include <stdexcept>

namespace tarnel::server::graph {

namespace {

std::string bracketed(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

}  // namespace

std::string edge_id(std::string_view source_uuid, std::string_view target_uuid) {
  std::string id;
  id.reserve(source_uuid.size() + target_uuid.size() + 2);
  id += 'e';
  id += source_uuid;
  id += '-';
  id += target_uuid;
  return id;
}

void assert_valid_step_ids(const RunGraph& graph) {
  std::vector<std::int64_t> expected, actual;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    expected.push_back(static_cast<std::int64_t>(i) + 1);
    actual.push_back(graph.nodes[i].step_id);
  }
  if (expected != actual) {
    throw std::logic_error("Invalid step ids: expected " + bracketed(expected) + ", got " + bracketed(actual));
  }
}

GraphNode graph_node_from_incoming(const IncomingNode& node, std::int64_t step_id) {
  return GraphNode{node.uuid, step_id, node.raw_node_name};
}

LiveRunGraph::LiveRunGraph(RunGraph topology) : topology_(std::move(topology)) {
  // A stored graph may repeat a uuid; the first one is the node, as lookups by
  // uuid have always found it.
  for (std::size_t i = 0; i < topology_.nodes.size(); ++i) node_index_.try_emplace(topology_.nodes[i].uuid, i);
  for (const auto& edge : topology_.edges) edge_ids_.insert(edge.id);
}

const GraphNode* LiveRunGraph::get_node_by_uuid(std::string_view uuid) const {
  const auto it = node_index_.find(std::string(uuid));
  // Points into the node vector, so a later add_node that grows the vector can leave this pointer
  // dangling.
  return it == node_index_.end() ? nullptr : &topology_.nodes[it->second];
}

const GraphNode& LiveRunGraph::add_node(const IncomingNode& node, const std::vector<std::string>& source_uuids) {
  // The size before the append is the new node's position: with two nodes present, it is indexed
  // at 2 and gets step id 3. A known uuid leaves the map as it was.
  auto [it, inserted] = node_index_.try_emplace(node.uuid, topology_.nodes.size());
  if (inserted) {
    topology_.nodes.push_back(
        graph_node_from_incoming(node, static_cast<std::int64_t>(topology_.nodes.size()) + 1));
  }
  const std::size_t position = it->second;
  // A source must already be in the graph; one that arrives later gets its edge only if this node
  // is added again with it.
  for (const auto& source : source_uuids) {
    // A node finalized again matches its own earlier output; it is never its own source.
    if (source == node.uuid || !node_index_.contains(source)) continue;
    std::string id = edge_id(source, node.uuid);
    if (!edge_ids_.insert(id).second) continue;
    topology_.edges.push_back(GraphEdge{std::move(id), source, node.uuid});
  }
  return topology_.nodes[position];
}

}  // namespace tarnel::server::graph

#pragma once
// The dataflow graph of a run being recorded: the stored topology record plus
// the indexes that keep inserting a node cheap (uuid -> position, edge ids).
//
// The graph has no lock of its own: its owner (the run's active state) changes
// it only under the server's state lock. Nodes and edges are never removed.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/graph/incoming_node.hpp"
#include "storage/run_graph.hpp"

namespace tarnel::server::graph {

using storage::GraphEdge;
using storage::GraphNode;
using storage::RunGraph;

// "e" + source uuid + "-" + target uuid.
std::string edge_id(std::string_view source_uuid, std::string_view target_uuid);

// Throws std::logic_error "Invalid step ids: expected [1, 2], got [1, 3]" unless
// the step ids in list order are exactly 1 to n.
void assert_valid_step_ids(const RunGraph& graph);

// A GraphNode with `step_id` and the node's uuid and raw name.
GraphNode graph_node_from_incoming(const IncomingNode& node, std::int64_t step_id);

class LiveRunGraph {
 public:
  LiveRunGraph() = default;
  // Adopts a stored topology (for example one read back from the store).
  explicit LiveRunGraph(RunGraph topology);

  // Inserts the node when its uuid is new (step id = node count + 1), else keeps
  // the present node unchanged. Then adds an edge from each source that is a
  // node of the graph, skipping edges that exist; listing a source twice adds
  // one edge. Returns the inserted or present node.
  const GraphNode& add_node(const IncomingNode& node, const std::vector<std::string>& source_uuids);

  // The node with that uuid, or nullptr.
  const GraphNode* get_node_by_uuid(std::string_view uuid) const;
  bool has_node(std::string_view uuid) const { return get_node_by_uuid(uuid) != nullptr; }

  const RunGraph& topology() const { return topology_; }
  // The topology JSON text (what a flush stores).
  std::string to_json_string() const { return topology_.to_json_string(); }
  json::Value to_dict() const { return topology_.to_dict(); }

 private:
  RunGraph topology_;
  std::unordered_map<std::string, std::size_t> node_index_;
  std::unordered_set<std::string> edge_ids_;
};

}  // namespace tarnel::server::graph

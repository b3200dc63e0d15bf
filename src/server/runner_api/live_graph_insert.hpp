#pragma once
// Inserting one node into an active run's live graph, under the state lock.
#include <string>
#include <vector>

#include "server/graph/incoming_node.hpp"

namespace tarnel::server {

class ServerState;
class ActiveRunState;

// Whether the run's live graph holds a node with that uuid. Caller holds the lock.
bool graph_has_node(ActiveRunState& run, const std::string& uuid);

// Adds the node with edges from those sources that are nodes of the run's graph
// (each other source is logged at debug level and skipped), then checkpoints the
// run's runtime. Caller holds the state lock and marks the run dirty after.
void insert_node_into_run(ServerState& state, ActiveRunState& run, const graph::IncomingNode& node,
                          const std::vector<std::string>& sources);

}  // namespace tarnel::server

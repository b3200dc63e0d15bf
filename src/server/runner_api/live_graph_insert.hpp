#pragma once
// Inserting one node into an active run's live graph, under the state lock.
#include <memory>
#include <string>
#include <vector>

#include "server/graph/incoming_node.hpp"

namespace tarnel::server::recording {
class DataflowMatcher;
}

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

// The content matcher of an active run (created on first use), or null when the
// run is not active, so a run that ended keeps no matching data.
std::shared_ptr<recording::DataflowMatcher> run_matcher(ServerState& state, const std::string& run_id);
// Drops the run's matcher.
void clear_matching_data(const std::string& run_id);

}  // namespace tarnel::server

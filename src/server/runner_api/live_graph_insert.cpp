/*
 * Edits the graph inside the run's change_graph callback and checkpoints the runtime only once
 * that edit has returned.
 */
#include "server/runner_api/live_graph_insert.hpp"

#include <spdlog/logger.h>

#include "server/graph/live_run_graph.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {

bool graph_has_node(ActiveRunState& run, const std::string& uuid) { return run.graph->has_node(uuid); }

void insert_node_into_run(ServerState& state, ActiveRunState& run, const graph::IncomingNode& node,
                          const std::vector<std::string>& sources) {
  run.change_graph([&](graph::LiveRunGraph& live) {
    for (const auto& source : sources) {
      // The loop only logs; the full list, unknown sources included, still goes to add_node below.
      if (!live.has_node(source) && state.logger()) {
        state.logger()->debug("Skipping edge from non-existent node {} to {}", source, node.uuid);
      }
    }
    live.add_node(node, sources);
  });
  state.checkpoint_run_runtime(run.run_id);
}

}  // namespace tarnel::server

#include "server/runner_api/live_graph_insert.hpp"

#include <spdlog/logger.h>

#include <map>
#include <mutex>

#include "server/graph/live_run_graph.hpp"
#include "server/recording/dataflow_matcher.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {
namespace {

// Content matchers of the runs being recorded: created on a run's first
// finalize while it is active, dropped when it is deregistered.
std::mutex matchers_lock;
std::map<std::string, std::shared_ptr<recording::DataflowMatcher>> matchers;

}  // namespace

bool graph_has_node(ActiveRunState& run, const std::string& uuid) {
  for (const auto& node : run.graph->nodes) {
    if (node.uuid == uuid) return true;
  }
  return false;
}

void insert_node_into_run(ServerState& state, ActiveRunState& run, const graph::IncomingNode& node,
                          const std::vector<std::string>& sources) {
  run.change_graph([&](storage::RunGraph& topology) {
    graph::LiveRunGraph live(std::move(topology));
    for (const auto& source : sources) {
      if (!live.has_node(source) && state.logger()) {
        state.logger()->debug("Skipping edge from non-existent node {} to {}", source, node.uuid);
      }
    }
    live.add_node(node, sources);
    topology = live.topology();
  });
  state.checkpoint_run_runtime(run.run_id);
}

std::shared_ptr<recording::DataflowMatcher> run_matcher(ServerState& state, const std::string& run_id) {
  auto guard = state.lock();
  if (!state.has_active_run(run_id)) return nullptr;
  std::lock_guard matchers_guard(matchers_lock);
  auto& matcher = matchers[run_id];
  if (!matcher) {
    matcher = recording::make_edge_matcher();
    // Runs that ended without a deregister (interrupted) give theirs up here.
    std::erase_if(matchers, [&](const auto& entry) { return !state.has_active_run(entry.first); });
  }
  return matcher;
}

void clear_matching_data(const std::string& run_id) {
  std::lock_guard guard(matchers_lock);
  matchers.erase(run_id);
}

}  // namespace tarnel::server

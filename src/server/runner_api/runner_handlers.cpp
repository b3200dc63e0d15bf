/*
 * Applies the messages of a runner to the live state of its runs. The handlers that change a run
 * do so under the state lock, then release it before marking the changed parts dirty and telling
 * listeners. Deregistering instead finishes the run, ends its open sub-runs and drops its caches.
 * Log, metric and session handlers throw when the run is not active, while adding a node just
 * returns an empty list.
 */
#include "server/runner_api/runner_handlers.hpp"

#include <algorithm>
#include <map>

#include "server/graph/incoming_node.hpp"
#include "server/push/push_hub.hpp"
#include "server/runner_api/live_graph_insert.hpp"
#include "server/runner_api/run_caches.hpp"
#include "server/state/background_jobs.hpp"
#include "server/state/server_state.hpp"
#include "storage/errors.hpp"

namespace tarnel::server {
namespace {

namespace kind = storage::dirty_kind;

// A missing or non-array member means no edges, and entries that are not text are dropped. Order
// and duplicates are kept.
std::vector<std::string> edge_list(const json::Value& message) {
  std::vector<std::string> edges;
  if (!message.contains("incoming_edges") || !message["incoming_edges"].is_array()) return edges;
  for (const auto& edge : message["incoming_edges"]) {
    if (edge.is_string()) edges.push_back(edge.get<std::string>());
  }
  return edges;
}

std::optional<std::string> project_of(ActiveRunState& active) { return active.project_id; }

// The node goes to the runs of the same project that hold its sources, which need not include the
// run named in the message. Returns the ids of the runs that received it. A message without run_id
// or node throws before the lock is taken.
std::vector<std::string> insert_node(ServerState& state, const json::Value& message) {
  const std::string run_id = message.at("run_id").get<std::string>();
  const graph::IncomingNode node = graph::IncomingNode::from_dict(message.at("node"));
  const std::vector<std::string> edges = edge_list(message);
  std::vector<std::string> inserted;
  {
    auto guard = state.lock();
    const auto own = state.get_active_run(run_id);
    if (!own) return inserted;
    const auto project = project_of(*own);
    // Which active runs of this project hold each source, in the order found.
    std::vector<std::string> targets;
    std::vector<std::string> found_sources;
    for (const auto& source : edges) {
      for (const auto& [candidate_id, graph] : state.run_graphs()) {
        const auto candidate = state.get_active_run(candidate_id);
        // Two empty projects compare equal, so runs without a project can be linked to each other.
        if (!candidate || project_of(*candidate) != project) continue;
        if (!graph_has_node(*candidate, source)) continue;
        if (std::find(targets.begin(), targets.end(), candidate_id) == targets.end()) targets.push_back(candidate_id);
        // Added once per run that holds the source. With edges [a, b], a in R1 and b in both R1
        // and R2, targets is [R1, R2] and found_sources is [a, b, b]; R2 is then also offered a,
        // which it lacks.
        found_sources.push_back(source);
      }
    }
    // With no edges, or none found in an active run of the project, the node lands in the sender's
    // own run.
    if (targets.empty()) {
      insert_node_into_run(state, *own, node, edges);
      inserted.push_back(run_id);
    } else {
      for (const auto& target : targets) {
        insert_node_into_run(state, *state.get_active_run(target), node, found_sources);
        inserted.push_back(target);
      }
    }
  }
  for (const auto& target : inserted) state.mark_active_run_dirty(target, {kind::kGraph, kind::kRuntime});
  return inserted;
}

}  // namespace

std::vector<std::string> handle_add_node(ServerState& state, const json::Value& message) {
  return insert_node(state, message);
}

std::vector<std::string> handle_recorded_call_node(ServerState& state, const json::Value& message) {
  return insert_node(state, message);
}

bool handle_deregister_message(ServerState& state, const std::string& run_id) {
  bool known = false;
  {
    auto guard = state.lock();
    known = state.runs().contains(run_id);
  }
  if (known) {
    state.clear_claude_proxy_clients(run_id);
    state.clear_claude_pending_tool_uses(run_id);
  } else if (!state.has_active_run(run_id)) {
    // Neither lookup knows the run, so there is nothing to finish and the call reports success.
    return true;
  }
  // The result is only kept for the return value: the cleanup below runs even when it is false.
  const bool written = state.finish_active_run(run_id);
  // Sub-runs still open end with their parent, also when no event stream will end.
  state.interrupt_open_subruns(run_id);
  // Comes after the finish because run_caches builds a new set for a run that is still active.
  clear_matching_data(run_id);
  state.push().notify_run_list_changed();
  return written;
}

void handle_update_log(ServerState& state, const std::string& run_id, const std::string& log_text, bool replace) {
  if (run_id.empty()) return;
  std::string whole_log;
  {
    auto guard = state.lock();
    const auto active = state.get_active_run(run_id);
    if (!active) throw storage::ResourceNotFoundError("Run is not active: " + run_id);
    // Empty text is passed on when replacing but ignored when appending; both cases still
    // broadcast.
    if (replace) {
      active->replace_log(log_text);
    } else if (!log_text.empty()) {
      active->append_log(log_text);
    }
    // Copied under the lock, so the message can be built after it is released.
    whole_log = active->log;
  }
  state.mark_active_run_dirty(run_id, {kind::kLog});
  json::Value message = json::Value::object();
  message["type"] = "run_log_update";
  message["run_id"] = run_id;
  message["log_text"] = std::move(whole_log);
  // Set even after an append, because the message carries the whole log and not just the new text.
  message["replace"] = true;
  state.push().schedule_run_broadcast(run_id, std::move(message));
}

void handle_log(ServerState& state, const std::string& run_id, const metrics::MetricMap& values) {
  {
    auto guard = state.lock();
    const auto active = state.get_active_run(run_id);
    if (!active) throw storage::ResourceNotFoundError("Run is not active: " + run_id);
    try {
      active->add_metrics(values);
    } catch (const ActiveRunError& refused) {
      // Thrown before the checkpoint, so refused metrics are neither marked dirty nor announced.
      throw storage::BadRequestError(refused.what());
    }
    state.checkpoint_run_runtime(run_id);
  }
  state.mark_active_run_dirty(run_id, {kind::kMetrics, kind::kRuntime});
  state.push().notify_run_list_changed();
}

void handle_session_io(ServerState& state, const std::string& run_id, const std::string& io_kind,
                       const std::string& value) {
  {
    auto guard = state.lock();
    const auto active = state.get_active_run(run_id);
    if (!active) throw storage::ResourceNotFoundError("Run is not active: " + run_id);
    try {
      active->update_session_io(io_kind, value);
    } catch (const ActiveRunError& refused) {
      throw storage::BadRequestError(refused.what());
    }
    state.checkpoint_run_runtime(run_id);
  }
  state.mark_active_run_dirty(run_id, {kind::kSessionIo, kind::kRuntime});
  state.push().notify_run_list_changed();
  // Reached only when the update was accepted, and requested outside the state lock.
  state.jobs().request_session_io_summary(run_id, io_kind, value);
}

}  // namespace tarnel::server

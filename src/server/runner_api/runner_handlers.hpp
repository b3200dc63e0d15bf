#pragma once
// The runner handlers: each applies one runner message to ServerState and the
// run's active state. Messages are the plain objects the routes build:
//   add-node {"run_id", "node", "incoming_edges"} (the add-node message that
//            finalizing a call builds has this shape, "type" in front),
//   deregister {"run_id"}, update-log {"run_id", "log_text", "replace"},
//   log {"run_id", "metrics"}, session I/O {"run_id", "kind", "value"}.
//
// Every change to a live graph, log, metric map or session text happens under
// the state lock; pushes, run-list announcements and flush scheduling happen
// after it is released. Safe from any request thread.
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/metrics.hpp"

namespace tarnel::server {

class ServerState;

// Inserts the message's node into live graphs. A source uuid found in the live
// graph of another active run of the same project draws the node into that run's
// graph, next to its sources (and not into its own run unless that holds a
// source too); with no source found anywhere the node joins its own run with
// the edges as given (sources missing from the graph are dropped). Runs of other
// projects are never touched, and a run that is no longer active gets nothing.
// Returns the ids of the runs whose graph received the node. Throws
// std::invalid_argument for a malformed node.
std::vector<std::string> handle_add_node(ServerState& state, const json::Value& message);
// The same, for the add-node messages the server builds itself.
std::vector<std::string> handle_recorded_call_node(ServerState& state, const json::Value& message);

// Finishes the run: proxy registries cleared, runtime finalized, last flush,
// active state and caches dropped, run list announced. No effect for a run this
// server does not know. False when the store kept failing, so that the run's
// last changes were dropped unwritten.
bool handle_deregister_message(ServerState& state, const std::string& run_id);

// Appends to (or replaces) the run's log and pushes the whole log to the UIs.
// Throws storage::ResourceNotFoundError "Run is not active: {run_id}".
void handle_update_log(ServerState& state, const std::string& run_id, const std::string& log_text, bool replace);

// Adds custom metrics. Throws storage::ResourceNotFoundError for a run that is
// not active and storage::BadRequestError for a repeated key or a changed kind
// (the run's metrics unchanged).
void handle_log(ServerState& state, const std::string& run_id, const metrics::MetricMap& values);

// Sets the session input or output and asks for its summary. Throws
// storage::ResourceNotFoundError or storage::BadRequestError (unknown kind).
void handle_session_io(ServerState& state, const std::string& run_id, const std::string& kind,
                       const std::string& value);

}  // namespace tarnel::server

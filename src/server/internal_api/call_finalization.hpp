#pragma once
// Finishing a recorded call: its output or error lands in the run's live state,
// and the call becomes a graph node with the incoming edges that content
// matching finds among the run's earlier calls.
#include <functional>
#include <string>

#include "server/internal_api/internal_requests.hpp"

namespace tarnel::server {

class ServerState;

// Returns the stored status. Throws RouteFailure: 404 "Active LLM call not found
// for run {run_id}: {node_uuid}" for a call that prepare never recorded (or
// whose run ended), 400 "finalize requires api_type", 404 when the run ends
// midway; json::ParseError (answered 500) for an `error_json` that is not JSON.
//
// The call's graph node (and its embeddings request) changes no part of the
// answer: given `graph_node_later`, that work is put there for the caller to run
// before any later request of the run is served; otherwise it is done before
// returning. The work logs its own failures and does not throw.
std::string finalize_recorded_llm_call(ServerState& state, const FinalizeCallRequest& request,
                                       std::function<void()>* graph_node_later = nullptr);

}  // namespace tarnel::server

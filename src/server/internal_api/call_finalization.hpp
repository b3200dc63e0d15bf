#pragma once
// Finishing a recorded call: its output or error lands in the run's live state,
// and the call becomes a graph node with the incoming edges that content
// matching finds among the run's earlier calls.
#include <string>

#include "server/internal_api/internal_requests.hpp"

namespace tarnel::server {

class ServerState;

// Returns the stored status. Throws RouteFailure: 404 "Active LLM call not found
// for run {run_id}: {node_uuid}" for a call that prepare never recorded (or
// whose run ended), 400 "finalize requires api_type", 404 when the run ends
// midway; json::ParseError (answered 500) for an `error_json` that is not JSON.
std::string finalize_recorded_llm_call(ServerState& state, const FinalizeCallRequest& request);

}  // namespace tarnel::server

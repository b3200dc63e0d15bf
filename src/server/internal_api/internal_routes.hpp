#pragma once
// The /internal routes, called by the recording client inside the agent's
// process: call preparation and finalization, the run's scope, Claude Code
// proxy registration, and the priors, annotation and model services.
#include "server/http/router.hpp"

namespace tarnel::server {

class ServerState;

// All POST, on the agent lane. `state` outlives the router.
void add_internal_routes(http::Router& router, ServerState& state);

}  // namespace tarnel::server

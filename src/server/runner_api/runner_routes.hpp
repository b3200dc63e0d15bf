#pragma once
// The /runner routes: the recording client's side door into the live state.
#include "server/http/router.hpp"

namespace tarnel::server {

class ServerState;

// POST /runner/register, /runner/add-node, /runner/subrun, /runner/deregister,
// /runner/update-log, /runner/log and /runner/session-io, on the agent lane.
// `state` outlives the router.
void add_runner_routes(http::Router& router, ServerState& state);

}  // namespace tarnel::server

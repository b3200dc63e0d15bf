#pragma once
// Opening runs: the registration of a top-level run by its runner and the
// sub-runs opened inside a run.
#include <optional>
#include <string>

#include "server/http/http_message.hpp"
#include "server/runner_api/runner_requests.hpp"

namespace tarnel::server {

class ServerState;

// Checks the agent token for the body's project (outside local mode), creates or
// touches the project, stores the run with its environment masked, starts its
// attempt and its runner event queue, and returns the new run id. Store failures
// reach the caller; the run is then neither active nor announced.
std::string register_run(ServerState& state, const http::Request& request, const RegisterRequest& body);

// Opens a sub-run of an active run (access checked on the parent) with the
// parent's project, folder, command, environment and code version, and returns
// its id and name. A name already given to a sibling gets the first free " (n)"
// suffix, so two processes sharing a parent never replace each other's sub-run row.
struct OpenedSubrun {
  std::string run_id;
  std::string name;
};
OpenedSubrun open_subrun(ServerState& state, const http::Request& request, const SubrunRequest& body);

// Forgets the sub-run names handed out under a parent that ended.
void forget_subrun_names(const std::string& parent_run_id);

// The name a new sub-run gets among the names already taken under its parent,
// the parent's own name (`parent_name`) included: `name` itself when free, else
// "{name} ({i})" for the smallest free i from 1.
std::string unique_subrun_name(const std::string& parent_run_id, const std::string& name,
                               const std::optional<std::string>& parent_name);

// Marks `name` as taken under the parent (a live sub-run renamed to it).
void reserve_subrun_name(const std::string& parent_run_id, const std::string& name);

}  // namespace tarnel::server

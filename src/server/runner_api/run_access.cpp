/*
 * Decides whether a request may touch a run, taking the run's scope from live state first and from
 * the database only when the run is not active. Rows from both sources pass through the same
 * reader, so the project check treats them alike.
 */
#include "server/runner_api/run_access.hpp"

#include "common/unicode.hpp"
#include "server/auth/auth.hpp"
#include "server/runner_api/route_failure.hpp"
#include "server/state/server_state.hpp"
#include "storage/database_manager.hpp"

namespace tarnel::server {
namespace {

// A row that is no object, a missing key and a null all give none instead of throwing.
std::optional<std::string> text_member(const json::Value& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string required_project(const RunScope& scope, const std::string& run_id) {
  // A project id of only whitespace counts as missing, and the token is checked against the
  // stripped id.
  const std::string project = scope.project_id ? std::string(unicode::py_strip(*scope.project_id)) : std::string();
  if (project.empty()) throw RouteFailure(400, "Run is missing project scope: " + run_id);
  return project;
}

}  // namespace

RunScope read_scope(const json::Value& row) { return {text_member(row, "project_id"), text_member(row, "user_id")}; }

std::optional<RunScope> lookup_run_scope(ServerState& state, const std::string& run_id) {
  if (auto active = state.get_active_scope(run_id)) return read_scope(*active);
  if (auto stored = storage::DB().get_run_scope(run_id)) return read_scope(*stored);
  return std::nullopt;
}

std::optional<RunScope> check_run_access(ServerState& state, const http::Request& request, const std::string& run_id,
                                         bool require_active) {
  std::optional<RunScope> active;
  if (auto scope = state.get_active_scope(run_id)) active = read_scope(*scope);
  if (require_active && !active) throw run_not_active(run_id);
  // Local mode returns before the database lookup, so an unknown run gives none here rather than a
  // 404.
  if (auth::is_local_auth_mode()) return active;
  if (active) {
    auth::require_agent_identity(request, required_project(*active, run_id));
    return active;
  }
  const auto stored = storage::DB().get_run_scope(run_id);
  if (!stored) throw RouteFailure(404, "Run not found: " + run_id);
  auth::require_agent_identity(request, required_project(read_scope(*stored), run_id));
  // Still none here: the stored scope served only for the check.
  return active;
}

}  // namespace tarnel::server

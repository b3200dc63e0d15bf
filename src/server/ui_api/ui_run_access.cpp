/*
 * Decides whether a request may touch a run by finding the run's project and checking the caller's
 * role there. The project id is returned, or nullopt in local mode, where nothing is looked up.
 */
#include "server/ui_api/ui_run_access.hpp"

#include "common/unicode.hpp"
#include "server/auth/auth.hpp"
#include "server/runner_api/run_access.hpp"
#include "server/state/server_state.hpp"
#include "storage/database_manager.hpp"
#include "storage/errors.hpp"

namespace tarnel::server::ui {

std::optional<std::string> require_run_access(const http::Request& request, const std::string& run_id,
                                              ServerState* live, std::string_view minimum_role) {
  if (auth::is_local_auth_mode()) return std::nullopt;
  std::optional<RunScope> scope;
  if (live != nullptr) {
    if (auto active = live->get_active_scope(run_id)) scope = read_scope(*active);
  }
  // The store is asked only when no live scope was found, including when `live` is null.
  if (!scope) {
    const auto stored = storage::DB().get_run_scope(run_id);
    if (!stored) throw storage::ResourceNotFoundError("Run not found: " + run_id);
    scope = read_scope(*stored);
  }
  const std::string project = scope->project_id ? std::string(unicode::py_strip(*scope->project_id)) : std::string();
  // Access is checked against a project, so a missing or whitespace-only id is refused before that
  // check.
  if (project.empty()) throw storage::BadRequestError("Run is missing project scope: " + run_id);
  auth::require_project_access(&request, project, minimum_role);
  return project;
}

}  // namespace tarnel::server::ui

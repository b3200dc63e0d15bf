// The folders where projects live: resolving a folder to its project, moving
// and unlinking a user's locations, and checking them on disk.
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "common/paths.hpp"
#include "common/project_marker.hpp"
#include "common/project_names.hpp"
#include "server/auth/auth.hpp"
#include "server/push/push_hub.hpp"
#include "server/state/server_state.hpp"
#include "server/ui_api/project_views.hpp"
#include "server/ui_api/ui_answers.hpp"
#include "server/ui_api/ui_requests.hpp"
#include "server/ui_api/ui_routes.hpp"
#include "storage/database_backend.hpp"
#include "storage/database_manager.hpp"

namespace tarnel::server::ui {
namespace {

using http::Request;
using http::Response;

json::Value existing_answer(const storage::Row& project, const std::string& root) {
  return {{"status", "existing"}, {"project", project_payload(project)}, {"project_root", root}};
}

// The marker folder at or above `location` and the id it holds; none without a
// marker, or when the marker holds no id (it then names no project).
std::optional<std::pair<std::filesystem::path, std::string>> marked_project(const std::string& location) {
  const auto root = project::find_project_root(location);
  if (!root) return std::nullopt;
  std::string project_id = project::read_project_id(*root);
  if (project_id.empty()) return std::nullopt;
  return std::make_pair(*root, std::move(project_id));
}

Response resolve_project_location(ServerState& state, Request& request) {
  const std::string given = read_resolve_location(request.body);
  const auto user = location_user(request, "User identity required.");
  const bool local = auth::is_local_auth_mode();
  const std::string location = absolute_location(given);
  if (!paths::is_dir(location)) throw ui_error(400, "Directory does not exist: " + location);

  if (const auto marked = marked_project(location)) {
    const auto& [root, project_id] = *marked;
    auto project = storage::DB().get_project(project_id);
    if (!project) {
      const auto names = name_list(visible_projects(user.identity));
      storage::DB().upsert_project(project_id, project::suggest_project_name_for_root(root, project_id, names), "",
                                   std::string(kDefaultLatencyTier), std::nullopt, user.identity.org_id);
      // Whoever brings a project into the store administers it.
      if (!local) storage::DB().upsert_project_member(project_id, user.user_id, "admin");
      state.push().notify_project_list_changed();
      project = require_project(project_id);
    } else if (!local) {
      auth::require_project_access(&request, project_id, "viewer");
    }
    storage::DB().upsert_project_location(user.user_id, project_id, root.string());
    return answer(existing_answer(*project, root.string()));
  }
  if (const auto found = storage::DB().find_project_for_location(user.user_id, location)) {
    if (const auto project = storage::DB().get_project(found->first)) {
      if (!local) auth::require_project_access(&request, found->first, "viewer");
      return answer(existing_answer(*project, found->second));
    }
  }
  const auto names = name_list(visible_projects(user.identity));
  return answer({{"status", "missing"},
                 {"location", location},
                 {"suggested_name", project::suggest_project_name_for_root(location, std::nullopt, names)}});
}

// Whether `location` is one of the user's stored locations of the project: a
// path from a request never chooses a marker to remove on its own.
bool is_user_location(const std::string& user_id, const std::string& project_id, const std::string& location) {
  for (const auto& row : storage::DB().backend()->get_project_at_location_query(user_id, location)) {
    if (storage::row_text(row, "project_id") == project_id && storage::row_text(row, "project_location") == location) {
      return true;
    }
  }
  return false;
}

Response update_project_location(Request& request) {
  const auto body = read_update_project_location(request.body);
  auth::require_project_access(&request, body.project_id, "viewer");
  const auto user = location_user(request, "No user configured.");
  const std::string new_location = absolute_location(body.new_location);
  if (!paths::is_dir(new_location)) throw ui_error(400, "Directory does not exist: " + new_location);
  // Markers are files on this machine: only its own user (local mode) has them written.
  if (auth::is_local_auth_mode()) project::write_project_id(new_location, body.project_id);
  storage::DB().delete_project_location(user.user_id, body.project_id, body.old_location);
  storage::DB().upsert_project_location(user.user_id, body.project_id, new_location);
  return ok();
}

// Deletes the user's row of the location and, when it was one of the user's
// stored locations and this is local mode, the marker in it.
void unlink_location(const LocationUser& user, const std::string& project_id, const std::string& location) {
  const bool stored = is_user_location(user.user_id, project_id, location);
  storage::DB().delete_project_location(user.user_id, project_id, location);
  if (stored && auth::is_local_auth_mode()) project::delete_project_configs({std::filesystem::path(location)});
}

Response delete_project_location(Request& request) {
  const auto body = read_delete_project_location(request.body);
  auth::require_project_access(&request, body.project_id, "viewer");
  const auto user = location_user(request, "No user configured.");
  unlink_location(user, body.project_id, body.location);
  return ok();
}

Response delete_project_locations(ServerState& state, Request& request) {
  const auto body = read_delete_project_locations(request.body);
  auth::require_project_access(&request, body.project_id, "viewer");
  const auto user = location_user(request, "No user configured.");
  require_project(body.project_id);
  std::vector<std::string> asked;
  std::set<std::string> seen;
  for (const auto& location : body.locations) {
    if (seen.insert(location).second) asked.push_back(location);
  }
  if (asked.empty()) return answer({{"ok", true}, {"deleted_count", 0}});
  bool any_left = false;
  for (const auto& row : storage::DB().get_all_project_locations(body.project_id)) {
    const auto location = storage::row_text(row, "project_location");
    if (location && !seen.contains(*location)) any_left = true;
  }
  if (!any_left) throw ui_error(400, "Cannot remove all locations from a project. Delete the project instead.");
  for (const auto& location : asked) unlink_location(user, body.project_id, location);
  state.push().notify_project_list_changed();
  return answer({{"ok", true}, {"deleted_count", static_cast<std::int64_t>(asked.size())}});
}

// A directory whose nearest marker names this project; a read error is false.
bool validate_location(const std::string& path, const std::string& project_id) {
  try {
    if (!paths::is_dir(path)) return false;
    const auto root = project::find_project_root(path);
    return root && project::read_project_id(*root) == project_id;
  } catch (const std::exception&) {
    return false;
  }
}

Response validate_project_locations(Request& request) {
  const std::string project_id = request.path_param("project_id");
  auth::require_project_access(&request, project_id, "viewer");
  require_project(project_id);
  json::Value locations = json::Value::array();
  bool warning = false;
  for (const auto& row : storage::DB().get_all_project_locations(project_id)) {
    const std::string path = storage::row_text(row, "project_location").value_or("");
    const bool valid = validate_location(path, project_id);
    warning = warning || !valid;
    locations.push_back({{"path", path}, {"valid", valid}});
  }
  return answer({{"locations", locations}, {"location_warning", warning}});
}

}  // namespace

void add_project_folder_routes(http::Router& router, ServerState& state) {
  add_ui_route(router, "POST", "/ui/projects/resolve-location",
               [&state](Request& request) { return resolve_project_location(state, request); });
  add_ui_route(router, "POST", "/ui/update-project-location", update_project_location);
  add_ui_route(router, "POST", "/ui/delete-project-location", delete_project_location);
  add_ui_route(router, "POST", "/ui/delete-project-locations",
               [&state](Request& request) { return delete_project_locations(state, request); });
  add_ui_route(router, "GET", "/ui/projects/{project_id}/validate-locations", validate_project_locations);
}

}  // namespace tarnel::server::ui

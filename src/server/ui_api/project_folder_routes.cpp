// The folders where projects live: resolving a folder to its project, moving
// and unlinking a user's locations, and checking them on disk.
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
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

// The answer for a folder inside one of the user's stored locations, when that
// project still exists; outside local mode only for a viewer of it.
std::optional<Response> stored_location_answer(Request& request, const LocationUser& user,
                                               const std::string& location) {
  const auto found = storage::DB().find_project_for_location(user.user_id, location);
  if (!found) return std::nullopt;
  const auto project = storage::DB().get_project(found->first);
  if (!project) return std::nullopt;
  if (!auth::is_local_auth_mode()) auth::require_project_access(&request, found->first, "viewer");
  return answer(existing_answer(*project, found->second));
}

Response missing_answer(const std::string& location, const std::string& suggested_name) {
  return answer({{"status", "missing"}, {"location", location}, {"suggested_name", suggested_name}});
}

// The last component of a path as the caller's machine wrote it, "/" or "\\"
// separated; "" when there is none.
std::string last_path_component(const std::string& path) {
  std::string_view rest(path);
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const auto cut = rest.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  return name == "." || name == ".." ? "" : std::string(name);
}

// Outside local mode the folder is on the caller's machine, not this one: the
// server's disk is neither checked nor searched for a marker (that would let
// any signed-in user probe it), and only the caller's stored locations count.
Response resolve_remote_location(Request& request, const LocationUser& user, const std::string& location) {
  if (auto stored = stored_location_answer(request, user, location)) return std::move(*stored);
  const auto names = name_list(visible_projects(user.identity));
  return missing_answer(location,
                        project::suggest_available_project_name(last_path_component(location), std::nullopt, names));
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
  if (!auth::is_local_auth_mode()) return resolve_remote_location(request, user, given);

  const std::string location = absolute_location(given);
  if (!paths::is_dir(location)) throw ui_error(400, "Directory does not exist: " + location);
  if (const auto marked = marked_project(location)) {
    const auto& [root, project_id] = *marked;
    auto project = storage::DB().get_project(project_id);
    if (!project) {
      // Checked again under the lock: a creation or a registration may be writing it.
      std::unique_lock creating(state.project_creation_lock());
      if (!storage::DB().get_project(project_id)) {
        const auto names = name_list(visible_projects(user.identity));
        storage::DB().upsert_project(project_id, project::suggest_project_name_for_root(root, project_id, names), "",
                                     std::string(kDefaultLatencyTier), std::nullopt, user.identity.org_id);
        creating.unlock();
        state.push().notify_project_list_changed();
      }
      project = require_project(project_id);
    }
    storage::DB().upsert_project_location(user.user_id, project_id, root.string());
    return answer(existing_answer(*project, root.string()));
  }
  if (auto stored = stored_location_answer(request, user, location)) return std::move(*stored);
  const auto names = name_list(visible_projects(user.identity));
  return missing_answer(location, project::suggest_project_name_for_root(location, std::nullopt, names));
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
  const bool local = auth::is_local_auth_mode();
  // Outside local mode the folder is on the caller's machine: it is recorded as
  // given, and this machine's disk is neither checked nor written.
  std::string new_location = body.new_location;
  if (local) {
    new_location = absolute_location(body.new_location);
    if (!paths::is_dir(new_location)) throw ui_error(400, "Directory does not exist: " + new_location);
    project::write_project_id(new_location, body.project_id);
  }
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
  // Outside local mode the folders are on the users' machines, which this
  // server cannot see: their state stays unknown, as in the project list.
  const bool local = auth::is_local_auth_mode();
  json::Value locations = json::Value::array();
  bool warning = false;
  for (const auto& row : storage::DB().get_all_project_locations(project_id)) {
    const std::string path = storage::row_text(row, "project_location").value_or("");
    if (!local) {
      locations.push_back({{"path", path}, {"valid", nullptr}});
      continue;
    }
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

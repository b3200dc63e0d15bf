// Projects: create, update, delete, list and read, and the folder picker.
#include <filesystem>
#include <set>

#include "common/paths.hpp"
#include "common/project_marker.hpp"
#include "common/project_names.hpp"
#include "common/random_uuid.hpp"
#include "common/unicode.hpp"
#include "server/auth/auth.hpp"
#include "server/push/demo_install.hpp"
#include "server/push/push_hub.hpp"
#include "server/push/ticket_audience.hpp"
#include "server/state/server_state.hpp"
#include "server/ui_api/folder_picker.hpp"
#include "server/ui_api/project_views.hpp"
#include "server/ui_api/ui_answers.hpp"
#include "server/ui_api/ui_requests.hpp"
#include "server/ui_api/ui_routes.hpp"
#include "storage/database_manager.hpp"
#include "storage/sqlite/demo_seed.hpp"

namespace tarnel::server::ui {
namespace {

using http::Request;
using http::Response;

std::string trimmed(const std::string& text) { return std::string(unicode::py_strip(text)); }

// 409 {"error": "A project named '...' already exists.", "suggested_name"}, or
// nothing when the name is free among `projects` other than `project_id`.
std::optional<Response> name_conflict(const std::string& name, const std::string& project_id,
                                      const storage::Rows& projects) {
  const json::Value names = name_list(projects);
  // The project's own id is passed along so that its own row does not count: saving a project
  // under its unchanged name is no conflict.
  if (project::is_project_name_available(name, project_id, names)) return std::nullopt;
  json::Value body = json::Value::object();
  body["error"] = "A project named '" + name + "' already exists.";
  body["suggested_name"] = project::suggest_available_project_name(name, project_id, names);
  // Returned instead of thrown because the body carries a suggested name next to the error text.
  // Callers must therefore test the result and return it themselves.
  return http::json_response(409, body);
}

std::string required_name(const std::string& name) {
  const std::string out = trimmed(name);
  // Tested after trimming, so a name of blanks alone is refused like an empty one.
  if (out.empty()) throw ui_error(400, "Project name is required.");
  return out;
}

std::vector<std::filesystem::path> stored_locations(const std::string& project_id) {
  std::vector<std::filesystem::path> out;
  std::set<std::string> seen;
  for (const auto& row : storage::DB().get_all_project_locations(project_id)) {
    const auto location = storage::row_text(row, "project_location");
    // Keeps the first of each path in the store's order and skips null and empty ones, so
    // delete_project gets no empty path to look for a marker in. Paths are compared as text: "/a"
    // and "/a/" both stay.
    if (location && !location->empty() && seen.insert(*location).second) out.emplace_back(*location);
  }
  return out;
}

// Creates a project, or writes over the one that already has the given id. Access, name, folder
// and conflicts are all checked before the first write, so a request refused by them leaves the
// store and the disk as they were.
Response create_project(ServerState& state, Request& request) {
  const auto body = read_create_project(request.body);
  const bool local = auth::is_local_auth_mode();
  const auto identity = auth::require_user_identity(request);
  // Local mode has one fixed user id, whatever the identity says. Otherwise an identity without an
  // id stops here, since the member and location rows below need one.
  const std::string user_id = local ? std::string(auth::LOCAL_DEPLOYMENT_USER_ID) : identity.user_id.value_or("");
  if (user_id.empty()) throw ui_error(403, "User identity required.");
  const std::string name = required_name(body.name);
  const std::string description = trimmed(body.description);
  std::string location = trimmed(body.location);
  // An empty id counts as none given, and a random one takes its place.
  const std::string project_id =
      body.project_id && !body.project_id->empty() ? *body.project_id : random_uuid4();

  // Outside local mode an id that already names a project is no way into it:
  // only its admins may write to it through this route. Under the lock: two users
  // creating one id at once would otherwise both find it free, and both become
  // its admin.
  std::lock_guard creating(state.project_creation_lock());
  // Read after taking the lock, which is held until the function returns. Reading it earlier would
  // let another creation slip in between this look and the upsert.
  const auto existing = storage::DB().get_project(project_id);
  if (existing && !local) {
    const auto member = storage::DB().get_project_member(project_id, user_id);
    // A caller who is no member and a member with a lesser role or none get the same 409.
    if (!member || storage::row_text(*member, "role").value_or("") != "admin") {
      throw ui_error(409, "A project with this id already exists.");
    }
  }
  // Names are compared only among the projects this identity can see, so a clash with a project
  // hidden from the caller is not reported.
  if (auto conflict = name_conflict(name, project_id, visible_projects(identity))) return *conflict;
  if (local && !location.empty()) {
    // Made absolute before the check, so the folder that is tested is also the one marked and
    // stored. Outside local mode the path is kept as given, apart from the trimming.
    location = absolute_location(location);
    if (!paths::is_dir(location)) throw ui_error(400, "Directory does not exist: " + location);
  }
  storage::DB().upsert_project(project_id, name, description, std::string(kDefaultLatencyTier), std::nullopt,
                               identity.org_id);
  // Makes the creator an admin, the role that update_project and delete_project ask for.
  if (!local) storage::DB().upsert_project_member(project_id, user_id, "admin");
  if (!location.empty()) {
    // The marker goes first: if writing it throws, no location row is stored for a folder that
    // lacks one.
    if (local) project::write_project_id(location, project_id);
    storage::DB().upsert_project_location(user_id, project_id, location);
  }
  state.push().notify_project_list_changed();
  return answer({{"project_id", project_id}, {"name", name}});
}

// Name and description are always replaced by the request's values. Tier and injection flag are
// optional there, so a value left out is filled in from the stored row before the whole project is
// written back.
Response update_project(ServerState& state, Request& request) {
  const auto body = read_update_project(request.body);
  const auto caller = auth::require_project_access(&request, body.project_id, "admin");
  const auto stored = storage::DB().get_project(body.project_id);
  if (!stored) throw ui_error(404, "Project not found.");
  const std::string name = required_name(body.name);
  const std::string description = trimmed(body.description);
  // The request's tier wins, then the stored one, then the default.
  std::string tier = body.priors_latency_tier ? *body.priors_latency_tier
                                              : storage::row_text(*stored, "priors_latency_tier").value_or(kDefaultLatencyTier);
  // Upper-cased before the check, so "low" is accepted and stored as "LOW". A tier taken from the
  // stored row goes through the same check.
  tier = unicode::py_upper(tier);
  if (tier != "LOW" && tier != "MEDIUM") throw ui_error(400, "Invalid priors latency tier.");
  bool disabled = false;
  if (body.prior_injection_disabled) {
    disabled = *body.prior_injection_disabled;
  } else if (const auto flag = stored->find("prior_injection_disabled"); flag != stored->end() && flag->is_boolean()) {
    // Taken over only when the stored value is a JSON boolean; a missing, null or otherwise typed
    // one leaves the flag false.
    disabled = flag->get<bool>();
  }
  if (auto conflict = name_conflict(name, body.project_id, visible_projects(caller))) return *conflict;
  storage::DB().upsert_project(body.project_id, name, description, tier, json::Value(disabled));
  state.push().notify_project_list_changed();
  // Reads the project again, so the answer shows what was stored and not what was sent.
  return answer({{"project", project_payload(require_project(body.project_id))}});
}

Response delete_project(ServerState& state, Request& request) {
  const auto body = read_delete_project(request.body);
  auth::require_project_access(&request, body.project_id, "admin");
  const auto stored = storage::DB().get_project(body.project_id);
  if (!stored) throw ui_error(404, "Project not found.");
  // Compared exactly, with no trimming or change of case: for a project named "Demo", "demo" and
  // "Demo " are both refused.
  if (storage::row_text(*stored, "name").value_or("") != body.confirmation_name) {
    throw ui_error(400, "Name does not match.");
  }
  // Markers are removed only where the project is stored to live, and only in
  // local mode, where those folders are on this machine and belong to its user.
  if (auth::is_local_auth_mode()) project::delete_project_configs(stored_locations(body.project_id));
  // Its runs still recording end first: no later flush writes them back, and a
  // project created anew under the same id does not inherit them.
  state.end_project_runs(body.project_id);
  // Has to come after the marker removal above, which gets its folders from the project's stored
  // location rows.
  storage::DB().delete_project(body.project_id);
  project_access_changed();
  // Without the demo project the demo can be installed again.
  if (body.project_id == storage::sqlite::DEFAULT_SEED_PROJECT_ID) state.demo_install().reset();
  state.push().notify_run_list_changed();
  state.push().notify_project_list_changed();
  return ok();
}

// Fetches counts and locations for all projects in one call each and joins them by id in memory,
// so the number of store calls does not grow with the list.
Response get_projects(Request& request) {
  const auto identity = auth::get_request_identity(request);
  const bool local = auth::is_local_auth_mode();
  const storage::Rows projects = visible_projects(identity);
  json::Value list = json::Value::array();
  if (projects.empty()) return answer({{"projects", list}});
  storage::TextList ids;
  // A missing id becomes "" instead of being skipped, because the loop below pairs ids[i] with
  // projects[i] and both lists must keep the same length.
  for (const auto& project : projects) ids.push_back(storage::row_text(project, "project_id").value_or(""));
  const auto run_counts = storage::DB().get_all_project_run_counts(ids);
  const auto location_rows = storage::DB().get_all_project_location_rows(ids);
  const auto user_counts = storage::DB().get_all_project_user_counts(ids);
  std::map<std::string, json::Value> locations;
  for (const auto& row : location_rows) {
    const auto id = storage::row_text(row, "project_id");
    const auto path = storage::row_text(row, "project_location");
    if (!id || !path) continue;
    auto& entries = locations[*id];
    // The map's operator[] creates a null value for an id seen for the first time; it becomes an
    // array here, so two rows of one project end up as two entries of one list.
    if (entries.is_null()) entries = json::Value::array();
    // Null means not checked: listing does not touch the disk, and so location_warning below is
    // always false.
    entries.push_back({{"path", *path}, {"valid", nullptr}});
  }
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const auto& project = projects[i];
    const std::string& id = ids[i];
    json::Value entry = project_payload(project);
    entry["created_at"] = project.value("created_at", json::Value());
    const json::Value last_run = project.value("last_run_at", json::Value());
    entry["last_run_at"] = last_run;
    const auto runs = run_counts.find(id);
    // A project absent from the counts has no runs to show and gets 0; users are treated the same
    // way.
    entry["num_runs"] = runs == run_counts.end() ? 0 : runs->second;
    const auto users = user_counts.find(id);
    entry["num_users"] = users == user_counts.end() ? 0 : users->second;
    const auto found = locations.find(id);
    entry["locations"] = found == locations.end() ? json::Value::array() : found->second;
    entry["location_warning"] = false;
    // The key is always present here and null in local mode, whereas get_project leaves it out
    // when there is no role.
    entry["role"] = local ? json::Value() : project.value("role", json::Value());
    list.push_back(std::move(entry));
  }
  return answer({{"projects", list}});
}

Response get_project(Request& request) {
  const std::string project_id = request.path_param("project_id");
  const auto caller = auth::require_project_access(&request, project_id, "viewer");
  const auto stored = storage::DB().get_project(project_id);
  if (!stored) throw ui_error(404, "Project not found.");
  return answer(project_payload(*stored, caller.is_local() ? std::nullopt : caller.role));
}

Response pick_directory_route(Request& request) {
  // The dialog opens on the server's own desktop and holds a worker while it
  // waits: outside local mode that is no user's to open.
  if (!auth::is_local_auth_mode()) auth::get_request_identity(request);
  // Must stay ahead of pick_directory, which is reached only when this call returns.
  ui::require_local_mode();
  const auto path = ui::pick_directory();
  // Without a chosen path the answer is still a success, with "path" set to null.
  return answer({{"path", path ? json::Value(*path) : json::Value()}});
}

}  // namespace

void add_project_routes(http::Router& router, ServerState& state) {
  add_ui_route(router, "POST", "/ui/pick-directory", pick_directory_route);
  add_ui_route(router, "POST", "/ui/create-project", [&state](Request& request) { return create_project(state, request); });
  add_ui_route(router, "POST", "/ui/update-project", [&state](Request& request) { return update_project(state, request); });
  add_ui_route(router, "POST", "/ui/delete-project", [&state](Request& request) { return delete_project(state, request); });
  add_ui_route(router, "GET", "/ui/projects", get_projects);
  add_ui_route(router, "GET", "/ui/projects/{project_id}", get_project);
}

}  // namespace tarnel::server::ui

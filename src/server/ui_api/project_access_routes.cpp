// A project's tags, members and agent tokens.
#include <algorithm>
#include <array>
#include <string_view>

#include "common/unicode.hpp"
#include "server/auth/auth.hpp"
#include "server/push/push_hub.hpp"
#include "server/push/ticket_audience.hpp"
#include "server/state/server_state.hpp"
#include "server/ui_api/project_views.hpp"
#include "server/ui_api/ui_answers.hpp"
#include "server/ui_api/ui_requests.hpp"
#include "server/ui_api/ui_routes.hpp"
#include "storage/database_manager.hpp"

namespace tarnel::server::ui {
namespace {

using http::Request;
using http::Response;

// The match in create_project_tag is exact, so "#0969DA" in upper case is refused although
// "#0969da" is listed. Keep the array size equal to the number of values: a spare slot would hold
// an empty string, and an empty color would then pass the check.
constexpr std::array<std::string_view, 10> kTagColors = {"#0598d5", "#0969da", "#1a7f37", "#1b8a72", "#5e60ce",
                                                         "#8250df", "#bf8700", "#cf222e", "#d1570a", "#e85aad"};

// The store's refusal of a tag, answered by what its message says.
[[noreturn]] void tag_refusal(const std::invalid_argument& refused, bool creating) {
  const std::string message = refused.what();
  // The status hangs on the wording of the store's message, so rewording a message there changes
  // the answer here. A duplicate is looked for only when creating and becomes 409.
  if (creating && message.find("already exists") != std::string::npos) throw ui_error(409, message);
  // Creating looks for the exact text "Project not found", while deleting takes "not found" in any
  // case, whatever it is that was not found. Any other text falls through to 400.
  if (creating ? message.find("Project not found") != std::string::npos : contains_ignoring_case(message, "not found")) {
    throw ui_error(404, message);
  }
  throw ui_error(400, message);
}

Response get_project_tags(Request& request) {
  const std::string project_id = request.path_param("project_id");
  auth::require_project_access(&request, project_id, "viewer");
  return answer({{"tags", storage::DB().get_project_tags(project_id)}});
}

Response create_project_tag(ServerState& state, Request& request) {
  const std::string project_id = request.path_param("project_id");
  auth::require_project_access(&request, project_id, "editor");
  const auto body = read_create_project_tag(request.body);
  // Checked before the store is called, so a color outside the palette gets its own 400 and never
  // reaches tag_refusal.
  if (std::find(kTagColors.begin(), kTagColors.end(), body.color) == kTagColors.end()) {
    throw ui_error(400, "Invalid tag color.");
  }
  // Declared outside the try because the answer below needs it. Since tag_refusal never returns,
  // the code after the catch runs only with the row the store gave back.
  storage::Row tag;
  try {
    tag = storage::DB().create_project_tag(project_id, std::string(unicode::py_strip(body.name)), body.color);
  } catch (const std::invalid_argument& refused) {
    // Only std::invalid_argument is turned into an answer here; any other exception from the store
    // leaves the handler unchanged.
    tag_refusal(refused, true);
  }
  // Reached only once the tag is stored, so a refused request announces nothing.
  state.push().notify_run_list_changed();
  return answer({{"tag", tag}});
}

Response delete_project_tag(ServerState& state, Request& request) {
  const std::string project_id = request.path_param("project_id");
  auth::require_project_access(&request, project_id, "editor");
  const std::string tag_id = read_delete_project_tag(request.body);
  try {
    storage::DB().delete_project_tag(project_id, tag_id);
  } catch (const std::invalid_argument& refused) {
    tag_refusal(refused, false);
  }
  state.push().notify_run_list_changed();
  return ok();
}

// Reads the members from the store again on each call, so add_project_member and
// remove_project_member answer with the list as it stands after their write.
Response members_answer(const std::string& project_id) {
  return answer({{"members", storage::DB().get_project_members(project_id)}});
}

// Whether the project's admins are exactly this one user.
bool is_last_project_admin(const std::string& project_id, const std::string& user_id) {
  std::vector<std::string> admins;
  for (const auto& member : storage::DB().get_project_members(project_id)) {
    // An admin row without a user id is still counted, as "". With admins "" and "u1" the size is
    // 2, so "u1" is not the last one.
    if (storage::row_text(member, "role") == "admin") admins.push_back(storage::row_text(member, "user_id").value_or(""));
  }
  // False as well when there is no admin, or when the single admin is somebody else. With admins
  // {u1} it is true for u1 and false for u2; with {u1, u2} it is false for both.
  return admins.size() == 1 && admins.front() == user_id;
}

Response get_project_members(Request& request) {
  const std::string project_id = request.path_param("project_id");
  auth::require_project_access(&request, project_id, "viewer");
  return members_answer(project_id);
}

// Serves both to add a member and to change the role of one, since the store call is an upsert.
// That is why a route for adding has to guard against losing the last admin.
Response add_project_member(ServerState& state, Request& request) {
  const std::string project_id = request.path_param("project_id");
  auth::require_project_access(&request, project_id, "admin");
  const auto body = read_add_project_member(request.body);
  const std::string identifier(unicode::py_strip(body.user_id.value_or("")));
  // A missing or blank user id skips the lookup and ends in the same 404 as an unknown user.
  const auto user = identifier.empty() ? std::nullopt : storage::DB().find_user_by_id_or_email(identifier);
  if (!user) throw ui_error(404, "User not found.");
  // The caller may have typed an email, but the admin check and the member row work with the user
  // id, so the id from the found row takes over. The typed text stays only if that row has none.
  const std::string user_id = storage::row_text(*user, "user_id").value_or(identifier);
  // Case and outer blanks are dropped for the check below, so " Admin " counts as admin and is not
  // taken for a demotion.
  const std::string role = unicode::py_lower(unicode::py_strip(body.role));
  // Stops the only admin from being demoted: with admins {u1}, giving u1 the role "viewer" is a
  // 400, while adding u2 as "viewer" passes because u2 is not that admin.
  if (role != "admin" && is_last_project_admin(project_id, user_id)) {
    throw ui_error(400, "A project must have at least one admin.");
  }
  storage::DB().upsert_project_member(project_id, user_id, body.role);
  project_access_changed();
  state.push().notify_project_list_changed();
  return members_answer(project_id);
}

Response remove_project_member(ServerState& state, Request& request) {
  const std::string project_id = request.path_param("project_id");
  auth::require_project_access(&request, project_id, "admin");
  // Unlike in add_project_member, the value is used as it comes, with no lookup by email, so it
  // has to be the user id itself.
  const std::string user_id = read_remove_project_member(request.body);
  // Must run before the delete, while the member rows still show who the admins are.
  if (is_last_project_admin(project_id, user_id)) throw ui_error(400, "A project must have at least one admin.");
  storage::DB().delete_project_member(project_id, user_id);
  project_access_changed();
  state.push().notify_project_list_changed();
  return members_answer(project_id);
}

Response agents_answer(const std::string& project_id) {
  return answer({{"agents", storage::DB().get_project_agents(project_id)}});
}

// Reading agents takes the admin role, where a viewer may already read tags and members.
Response get_project_agents(Request& request) {
  const std::string project_id = request.path_param("project_id");
  auth::require_project_access(&request, project_id, "admin");
  return agents_answer(project_id);
}

Response create_project_agent(Request& request) {
  const std::string project_id = request.path_param("project_id");
  const auto caller = auth::require_project_access(&request, project_id, "admin");
  const std::string name = read_create_project_agent(request.body);
  // In local mode no creator is recorded for the agent; otherwise it is the caller's user id.
  const storage::OptText created_by = auth::is_local_auth_mode() ? std::nullopt : caller.user_id;
  return answer({{"agent", storage::DB().create_project_agent(project_id, name, created_by)}});
}

Response revoke_project_agent(Request& request) {
  const std::string project_id = request.path_param("project_id");
  auth::require_project_access(&request, project_id, "admin");
  storage::DB().revoke_project_agent(project_id, request.path_param("agent_id"));
  return answer({{"ok", true}, {"agents", storage::DB().get_project_agents(project_id)}});
}

}  // namespace

// The lambdas hold `state` by reference, so it must outlive the router. Handlers registered
// without it send no push notification.
void add_project_access_routes(http::Router& router, ServerState& state) {
  add_ui_route(router, "GET", "/ui/projects/{project_id}/tags", get_project_tags);
  add_ui_route(router, "POST", "/ui/projects/{project_id}/tags",
               [&state](Request& request) { return create_project_tag(state, request); });
  add_ui_route(router, "POST", "/ui/projects/{project_id}/tags/delete",
               [&state](Request& request) { return delete_project_tag(state, request); });
  add_ui_route(router, "GET", "/ui/projects/{project_id}/members", get_project_members);
  add_ui_route(router, "POST", "/ui/projects/{project_id}/members",
               [&state](Request& request) { return add_project_member(state, request); });
  add_ui_route(router, "POST", "/ui/projects/{project_id}/members/delete",
               [&state](Request& request) { return remove_project_member(state, request); });
  add_ui_route(router, "GET", "/ui/projects/{project_id}/agents", get_project_agents);
  add_ui_route(router, "POST", "/ui/projects/{project_id}/agents", create_project_agent);
  add_ui_route(router, "POST", "/ui/projects/{project_id}/agents/{agent_id}/revoke", revoke_project_agent);
}

}  // namespace tarnel::server::ui

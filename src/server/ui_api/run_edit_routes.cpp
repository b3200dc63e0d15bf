// Run edits and deletion, and the two server-wide commands.
#include "common/logging.hpp"
#include "server/auth/auth.hpp"
#include "server/push/push_hub.hpp"
#include "server/state/server_state.hpp"
#include "server/ui_api/run_edits.hpp"
#include "server/ui_api/ui_answers.hpp"
#include "server/ui_api/ui_requests.hpp"
#include "server/ui_api/ui_routes.hpp"
#include "server/ui_api/ui_run_access.hpp"
#include "storage/database_manager.hpp"

namespace tarnel::server::ui {
namespace {

using http::Request;
using http::Response;

// Every run write needs the editor role on the run's project.
constexpr const char* kWriteRole = "editor";

// Returns a reference into `edit`, not a copy, so the caller's `edit` must outlive every use of
// the id. The empty check comes first, so a missing id is answered with 400 before any role is
// looked up.
const std::string& edited_run(const RunEdit& edit, const Request& request) {
  if (edit.run_id.empty()) throw ui_error(400, "Missing required parameter: run_id");
  require_run_access(request, edit.run_id, nullptr, kWriteRole);
  return edit.run_id;
}

Response update_run_name(ServerState& state, Request& request) {
  const auto edit = read_update_run_name(request.body);
  // Both required fields are checked before `edited_run` asks for the role, so an incomplete body
  // gets its 400 whoever the caller is.
  if (edit.run_id.empty()) throw ui_error(400, "Missing required parameter: run_id");
  if (!edit.name) throw ui_error(400, "Missing required parameter: name");
  handle_update_run_name(state, edited_run(edit, request), *edit.name);
  return ok();
}

Response update_thumb_label(ServerState& state, Request& request) {
  const auto edit = read_update_thumb_label(request.body);
  handle_update_thumb_label(state, edited_run(edit, request), edit.thumb_label);
  return ok();
}

Response update_notes(ServerState& state, Request& request) {
  const auto edit = read_update_notes(request.body);
  handle_update_notes(state, edited_run(edit, request), edit.notes);
  return ok();
}

Response update_run_tags(ServerState& state, Request& request) {
  const auto edit = read_update_run_tags(request.body);
  // Refers to the string inside `edit`, which lives to the end of this function.
  const std::string& run_id = edited_run(edit, request);
  storage::Rows tags;
  try {
    tags = storage::DB().replace_run_tags(run_id, edit.tag_ids);
  } catch (const std::invalid_argument& refused) {
    const std::string message = refused.what();
    // The store reports both kinds of refusal with one exception type, so the message text picks
    // the status: "not found" in any letter case gives 404, anything else 400. Rewording those
    // messages in the store changes the answer here.
    throw ui_error(contains_ignoring_case(message, "not found") ? 404 : 400, message);
  }
  state.push().notify_run_list_changed();
  return answer({{"ok", true}, {"tags", tags}});
}

Response delete_runs(ServerState& state, Request& request) {
  std::vector<std::string> run_ids;
  for (auto& run_id : read_delete_runs(request.body)) {
    // Blank ids are dropped rather than refused; only a list with nothing left is an error.
    if (!run_id.empty()) run_ids.push_back(std::move(run_id));
  }
  if (run_ids.empty()) throw ui_error(400, "At least one run_id is required.");
  // Every run is checked before any is touched, so one refused id leaves the whole request without
  // effect.
  for (const auto& run_id : run_ids) require_run_access(request, run_id, nullptr, kWriteRole);
  // The count is of distinct ids accepted, not of rows already removed, since the store work runs
  // on another thread. For ["a", "", "a"] the filter leaves two entries and the answer says 1.
  return answer({{"ok", true}, {"deleted", handle_delete_runs(state, run_ids)}});
}

Response shutdown(ServerState& state, Request&) {
  require_local_mode();
  if (state.logger()) state.logger()->info("Shutdown requested via API");
  state.request_shutdown();
  return ok();
}

Response clear(ServerState& state, Request&) {
  require_local_mode();
  // Runs still recording end first, so no later flush writes them back after
  // the store is emptied.
  const RunSnapshot snapshot = state.get_run_snapshot();
  for (const auto& run_id : snapshot.running_run_ids) {
    // The snapshot may be out of date by now, so each run is asked for again before it is
    // interrupted.
    if (state.has_active_run(run_id)) state.interrupt_active_run(run_id);
  }
  storage::DB().clear_db();
  {
    // The lock covers only the two maps and is released before the pushes below.
    auto lock = state.lock();
    state.runs().clear();
    state.run_graphs().clear();
  }
  state.push().notify_run_list_changed();
  state.push().schedule_broadcast({{"type", "graph_update"},
                                   {"run_id", nullptr},
                                   {"payload", {{"nodes", json::Value::array()}, {"edges", json::Value::array()}}}});
  return ok();
}

}  // namespace

void add_run_edit_routes(http::Router& router, ServerState& state) {
  // The handlers keep a reference to `state`, so it must outlive the router.
  auto with_state = [&state](Response (*handler)(ServerState&, Request&)) {
    return [&state, handler](Request& request) { return handler(state, request); };
  };
  add_ui_route(router, "POST", "/ui/update-run-name", with_state(update_run_name));
  add_ui_route(router, "POST", "/ui/update-thumb-label", with_state(update_thumb_label));
  add_ui_route(router, "POST", "/ui/update-notes", with_state(update_notes));
  add_ui_route(router, "POST", "/ui/update-run-tags", with_state(update_run_tags));
  add_ui_route(router, "POST", "/ui/delete-runs", with_state(delete_runs));
}

void add_server_routes(http::Router& router, ServerState& state) {
  add_ui_route(router, "POST", "/ui/shutdown", [&state](Request& request) { return shutdown(state, request); });
  add_ui_route(router, "POST", "/ui/clear", [&state](Request& request) { return clear(state, request); });
}

}  // namespace tarnel::server::ui

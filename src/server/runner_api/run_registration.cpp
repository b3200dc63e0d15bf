#include "server/runner_api/run_registration.hpp"

#include <map>
#include <mutex>
#include <set>

#include "common/iso_time.hpp"
#include "common/random_uuid.hpp"
#include "common/unicode.hpp"
#include "server/auth/auth.hpp"
#include "server/push/push_hub.hpp"
#include "server/runner_api/route_failure.hpp"
#include "server/runner_api/run_access.hpp"
#include "server/state/server_state.hpp"
#include "storage/database_manager.hpp"
#include "storage/environment_mask.hpp"

namespace tarnel::server {
namespace {

std::mutex subrun_names_lock;
std::map<std::string, std::set<std::string>> subrun_names;

std::string default_run_name(const std::string& run_id) { return "Run " + run_id.substr(0, 8); }

// Start times are UTC with their offset, so the active run's row shows "+00:00".
storage::DateTime now_utc() {
  return {std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
          std::chrono::seconds{0}};
}

// `created_at` as ISO 8601 (a time without offset is UTC); the current time when
// it is missing, does not parse, or names a moment whose UTC form falls outside
// the years 1..9999 (Python raises converting such a time, and the row form has
// four-digit years).
storage::DateTime start_time(const OptText& created_at) {
  if (!created_at) return now_utc();
  const auto parsed = iso_time::parse_iso(*created_at);
  if (!parsed) return now_utc();
  using namespace std::chrono;
  const sys_days day = year_month_day{year{parsed->year}, month{static_cast<unsigned>(parsed->month)},
                                      std::chrono::day{static_cast<unsigned>(parsed->day)}};
  const auto wall = time_point_cast<microseconds>(day) + hours{parsed->hour} + minutes{parsed->minute} +
                    seconds{parsed->second} + microseconds{parsed->microsecond};
  if (!parsed->utc_offset_seconds) return {wall, seconds{0}};
  const seconds offset{*parsed->utc_offset_seconds};
  const auto utc = wall - offset - microseconds{parsed->utc_offset_microseconds};
  const year utc_year = year_month_day{floor<days>(utc)}.year();
  if (utc_year < year{1} || utc_year > year{9999}) return now_utc();
  // Offsets are kept in whole seconds: a fraction of one moves the wall clock, never the moment.
  return {utc + offset, offset};
}

std::optional<std::string> non_empty(const OptText& text) {
  return text && !text->empty() ? text : std::nullopt;
}

}  // namespace

std::string unique_subrun_name(const std::string& parent_run_id, const std::string& name,
                               const std::optional<std::string>& parent_name) {
  std::lock_guard guard(subrun_names_lock);
  auto& taken = subrun_names[parent_run_id];
  // The parent is stored under its own id as parent too: its name is taken as well.
  const auto is_taken = [&](const std::string& candidate) { return taken.contains(candidate) || candidate == parent_name; };
  std::string candidate = name;
  for (int i = 1; is_taken(candidate); ++i) candidate = name + " (" + std::to_string(i) + ")";
  taken.insert(candidate);
  return candidate;
}

void reserve_subrun_name(const std::string& parent_run_id, const std::string& name) {
  std::lock_guard guard(subrun_names_lock);
  subrun_names[parent_run_id].insert(name);
}

void forget_subrun_names(const std::string& parent_run_id) {
  std::lock_guard guard(subrun_names_lock);
  subrun_names.erase(parent_run_id);
}

std::string register_run(ServerState& state, const http::Request& request, const RegisterRequest& body) {
  auth::require_agent_identity(request, body.project_id);
  const bool local = auth::is_local_auth_mode();
  auto& db = storage::DB();
  if (body.project_id) {
    if (local) {
      // A registration that names no project (the runner's, through an agent
      // connection) only links the run to a stored one: writing the project back
      // would blank its name, or undo a rename made meanwhile.
      const bool names_project = !unicode::py_strip(body.project_name.value_or("")).empty();
      std::lock_guard writing(state.project_creation_lock());
      if (names_project || !db.get_project(*body.project_id)) {
        db.upsert_project(*body.project_id, body.project_name.value_or(""), body.project_description);
      }
    } else if (!db.get_project(*body.project_id)) {
      throw RouteFailure(404, "Project not found for agent token.");
    }
    db.update_project_last_run_at(*body.project_id);
    state.push().notify_project_list_changed();
  }
  const auto metric_kinds = db.get_project_metric_kind_map(body.project_id);

  const std::string run_id = random_uuid4();
  const storage::DateTime started = start_time(body.created_at);
  const std::string name = non_empty(body.name).value_or(default_run_name(run_id));
  // Only the masked copies are ever stored or held: a key given on the command
  // line is as secret as one in the environment.
  const json::Value environment = storage::mask_environment(body.environment);
  std::optional<std::string> command = body.command;
  if (command) command = storage::mask_command(*command);
  db.add_run(run_id, name, started, body.cwd, command, environment, std::nullopt, body.project_id, std::nullopt,
             body.code_version);

  RunAttempt attempt;
  attempt.run_id = run_id;
  attempt.project_id = body.project_id;
  attempt.project_root = body.project_root;
  attempt.parent_run_id = run_id;
  attempt.name = name;
  attempt.timestamp = started;
  attempt.cwd = body.cwd;
  attempt.command = command;
  attempt.environment = environment;
  attempt.code_version = body.code_version;
  attempt.metric_kinds = metric_kinds;
  attempt.reset_runner_connection = true;
  state.start_run_attempt(attempt);
  state.create_runner_event_queue(run_id);
  state.push().notify_run_list_changed();
  return run_id;
}

OpenedSubrun open_subrun(ServerState& state, const http::Request& request, const SubrunRequest& body) {
  check_run_access(state, request, body.parent_run_id, true);
  const auto parent = state.get_active_parent_metadata(body.parent_run_id);
  if (!parent || !state.is_run_recording(body.parent_run_id)) throw run_not_active(body.parent_run_id);
  const auto text = [&](const char* key) -> OptText {
    const auto it = parent->find(key);
    return it != parent->end() && it->is_string() ? OptText(it->get<std::string>()) : std::nullopt;
  };
  RunAttempt attempt;
  attempt.project_id = text("project_id");
  attempt.project_root = text("project_root");
  attempt.cwd = text("cwd");
  attempt.command = text("command");
  if (const auto env = parent->find("environment"); env != parent->end() && env->is_object()) attempt.environment = *env;
  if (const auto version = parent->find("code_version"); version != parent->end() && !version->is_null()) {
    attempt.code_version = *version;
  }
  if (const auto kinds = parent->find("metric_kinds"); kinds != parent->end() && kinds->is_object()) {
    for (const auto& [key, value] : kinds->items()) {
      if (value.is_string()) attempt.metric_kinds[key] = value.get<std::string>();
    }
  }
  if (attempt.metric_kinds.empty()) attempt.metric_kinds = storage::DB().get_project_metric_kind_map(attempt.project_id);

  attempt.run_id = random_uuid4();
  attempt.parent_run_id = body.parent_run_id;
  attempt.timestamp = now_utc();
  attempt.name = unique_subrun_name(body.parent_run_id, non_empty(body.name).value_or(default_run_name(attempt.run_id)),
                                    text("name"));
  attempt.reset_runner_connection = true;
  storage::DB().add_run(attempt.run_id, attempt.name, attempt.timestamp, attempt.cwd, attempt.command,
                        attempt.environment, attempt.parent_run_id, attempt.project_id, std::nullopt,
                        attempt.code_version);
  state.start_run_attempt(attempt);
  state.push().notify_run_list_changed();
  // The parent may have ended meanwhile, its ending looking for open sub-runs
  // before this one was there: then nothing else would ever end it.
  if (!state.is_run_recording(body.parent_run_id)) {
    state.interrupt_active_run(attempt.run_id);
    throw run_not_active(body.parent_run_id);
  }
  return {attempt.run_id, attempt.name.value_or("")};
}

}  // namespace tarnel::server

/*
 * Finds the run a caller means and reads its log, asking the live state before the store. The
 * resolver turns a full id or a prefix into one run id, and the log reader expects such a full id.
 * The views held at the end are one process-wide object that starts without builders.
 */
#include "server/ui_api/run_reads.hpp"

#include <set>

#include "common/unicode.hpp"
#include "server/state/server_state.hpp"
#include "storage/database_manager.hpp"
#include "storage/errors.hpp"

namespace tarnel::server::ui {
namespace {

// Normalises for prefix matching: " AB-12 " becomes "ab12".
std::string prefix_key(const std::string& value) {
  std::string out;
  for (const char c : unicode::py_lower(unicode::py_strip(value))) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string resolve_run_id(ServerState& state, const std::string& value) {
  const std::string run_id(unicode::py_strip(value));
  if (run_id.empty()) throw storage::ResourceNotFoundError("Run not found: " + value);
  // An exact id wins before prefixes are tried, so it is never ambiguous.
  if (state.has_active_run(run_id) || storage::DB().get_run_scope(run_id)) return run_id;
  const std::string key = prefix_key(run_id);
  // A set, so a run both live and stored counts once.
  std::set<std::string> found;
  // Input such as "--" leaves an empty key, which would be a prefix of every id.
  if (!key.empty()) {
    for (const auto& id : state.find_active_run_ids_by_prefix(key)) found.insert(id);
    for (const auto& id : storage::DB().find_run_ids_by_prefix(key)) found.insert(id);
  }
  if (found.empty()) throw storage::ResourceNotFoundError("Run not found: " + value);
  if (found.size() > 1) throw storage::BadRequestError("Run id prefix is ambiguous: " + value);
  return *found.begin();
}

json::Value build_run_log_response(ServerState& state, const std::string& run_id) {
  json::Value answer = json::Value::object();
  answer["type"] = "run_log";
  answer["run_id"] = run_id;
  if (const auto live = state.get_active_run_detail(run_id)) {
    answer["log"] = live->value("log", json::Value(""));
    answer["status"] = live->value("status", json::Value("running"));
    return answer;
  }
  const auto stored = storage::DB().get_run_detail(run_id);
  if (!stored) throw storage::ResourceNotFoundError("Run not found: " + run_id);
  const auto log = storage::row_text(*stored, "log");
  answer["log"] = log.value_or("");
  answer["status"] = state.get_run_status(run_id).value_or("finished");
  return answer;
}

RunInspection& run_inspection() {
  static RunInspection inspection;
  return inspection;
}

}  // namespace tarnel::server::ui

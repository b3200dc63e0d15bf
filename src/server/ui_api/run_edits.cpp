#include "server/ui_api/run_edits.hpp"

#include <map>
#include <set>

#include "common/logging.hpp"
#include "common/unicode.hpp"
#include "server/push/push_hub.hpp"
#include "server/runner_api/run_registration.hpp"
#include "server/state/background_jobs.hpp"
#include "server/state/server_state.hpp"
#include "server/ui_api/ui_answers.hpp"
#include "storage/database_backend.hpp"
#include "storage/database_manager.hpp"
#include "storage/errors.hpp"

namespace tarnel::server::ui {
namespace {

// Project id -> number of annotated runs, for the distinct projects of the runs;
// empty when the store keeps no annotations.
std::map<std::string, std::int64_t> annotated_counts(const RunDeletionStore& store, const storage::RowsById& scopes) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& [run_id, scope] : scopes) {
    const auto project = storage::row_text(scope, "project_id");
    if (!project) continue;
    const std::string id(unicode::py_strip(*project));
    if (id.empty() || counts.contains(id)) continue;
    const auto count = store.annotated_run_count(id);
    if (!count) return {};
    counts[id] = *count;
  }
  return counts;
}

void finish_delete_runs(ServerState& state, const std::vector<std::string>& run_ids, const RunDeletionStore& store) {
  try {
    // A run still recording ends first: its final flush lands before the
    // deletion mark, so nothing it writes later can bring it back.
    for (const auto& run_id : run_ids) {
      if (state.has_active_run(run_id)) state.interrupt_active_run(run_id);
    }
    const auto before = annotated_counts(store, store.scopes(run_ids));
    const std::int64_t taken = store.delete_runs(run_ids);
    if (taken > 0) {
      for (const auto& [project_id, count] : before) {
        if (store.annotated_run_count(project_id) != count) {
          // The annotation embeddings are refreshed here too once the
          // background jobs can compute them.
          state.push().notify_annotation_list_changed(project_id);
        }
      }
      state.jobs().schedule_deleted_run_purge();
    }
    state.clear_soft_deleting_run_ids(run_ids);
  } catch (const std::exception& e) {
    if (state.logger()) state.logger()->error("Deferred delete of {} run(s) failed\n{}", run_ids.size(), e.what());
    state.clear_soft_deleting_run_ids(run_ids);
    state.push().notify_run_list_changed();
  }
}

}  // namespace

void handle_update_run_name(ServerState& state, const std::string& run_id, const std::string& name) {
  if (run_id.empty()) return;
  // Written to the store first, also for a live run, so that a name another run under
  // the same parent has is refused now rather than by every later flush of this run.
  try {
    storage::DB().update_run_name(run_id, name);
  } catch (const storage::AlreadyExistsError& taken) {
    throw ui_error(409, taken.what());
  }
  std::optional<std::string> parent_run_id;
  const bool held = state.edit_held_run_metadata(run_id, [&](ActiveRunState& run) {
    run.name = name;
    parent_run_id = run.parent_run_id;
  });
  // A sub-run's new name is not for a sibling opened later: the store keeps one run
  // per name under a parent and a new sibling would replace it. A finished sub-run
  // of a parent that still records counts too.
  if (!held) {
    parent_run_id = storage::DB().get_run_parent_id(run_id);
    if (parent_run_id && !state.has_active_run(*parent_run_id)) parent_run_id.reset();
  }
  if (parent_run_id && *parent_run_id != run_id) reserve_subrun_name(*parent_run_id, name);
  state.push().notify_run_list_changed();
}

void handle_update_thumb_label(ServerState& state, const std::string& run_id, std::optional<bool> thumb_label) {
  if (run_id.empty()) return;
  if (!state.edit_held_run_metadata(run_id, [&](ActiveRunState& run) { run.thumb_label = thumb_label; })) {
    storage::DB().update_thumb_label(run_id, thumb_label);
  }
  state.push().notify_run_list_changed();
}

void handle_update_notes(ServerState& state, const std::string& run_id, const std::string& notes) {
  if (run_id.empty()) return;
  if (!state.edit_held_run_metadata(run_id, [&](ActiveRunState& run) { run.notes = notes; })) {
    storage::DB().update_notes(run_id, notes);
  }
}

RunDeletionStore facade_run_deletion_store() {
  return {
      .scopes = [](const storage::TextList& run_ids) { return storage::DB().get_run_scopes(run_ids); },
      .delete_runs = [](const storage::TextList& run_ids) { return storage::DB().delete_runs(run_ids); },
      .annotated_run_count = [](const std::string& project_id) -> std::optional<std::int64_t> {
        try {
          return storage::DB().backend()->count_annotated_runs_for_project_query(project_id);
        } catch (const storage::NotAvailableError&) {
          return std::nullopt;
        }
      },
  };
}

std::int64_t handle_delete_runs(ServerState& state, const std::vector<std::string>& run_ids, RunDeletionStore store) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& run_id : run_ids) {
    if (seen.insert(run_id).second) unique.push_back(run_id);
  }
  if (unique.empty()) return 0;
  state.add_soft_deleting_run_ids(unique);
  {
    auto lock = state.lock();
    for (const auto& run_id : unique) {
      state.runs().erase(run_id);
      state.run_graphs().erase(run_id);
      state.runner_event_queues().erase(run_id);
    }
  }
  state.push().notify_run_list_changed();
  state.push().notify_project_list_changed();
  state.start_run_delete_worker([&state, unique, store = std::move(store)] { finish_delete_runs(state, unique, store); });
  return static_cast<std::int64_t>(unique.size());
}

}  // namespace tarnel::server::ui

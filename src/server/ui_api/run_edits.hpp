#pragma once
// The run edits a user makes in the interface: rename, thumb label, notes and
// deletion. An edit of a run that is still recording goes to its live state
// (its flush thread writes it with the rest); any other goes to the store.
// Callers check access first; these never touch a socket.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/rows.hpp"

namespace tarnel::server {
class ServerState;
}

namespace tarnel::server::ui {

// Nothing happens for an empty run id. Rename and thumb label request a run-list
// broadcast; notes do not.
void handle_update_run_name(ServerState& state, const std::string& run_id, const std::string& name);
void handle_update_thumb_label(ServerState& state, const std::string& run_id, std::optional<bool> thumb_label);
void handle_update_notes(ServerState& state, const std::string& run_id, const std::string& notes);

// The store work of a deletion; the storage facade's by default.
struct RunDeletionStore {
  std::function<storage::RowsById(const storage::TextList& run_ids)> scopes;
  // Marks the runs deleted; the number of runs taken.
  std::function<std::int64_t(const storage::TextList& run_ids)> delete_runs;
  // The project's annotated runs; none when the store keeps no annotations.
  std::function<std::optional<std::int64_t>(const std::string& project_id)> annotated_run_count;
};
RunDeletionStore facade_run_deletion_store();

// Hides the runs at once (soft-deleting set; registry, live-graph and event-queue
// entries dropped), requests a run-list broadcast and a project-list push, and
// leaves the store work to a "delete-runs" thread. Returns the number of
// distinct ids.
//
// A run that is still recording is interrupted on that thread first: its final
// flush completes before the store marks it deleted, so no flush can write it
// back afterwards, and its runner's later reports are refused as for any run
// that is no longer active.
//
// When the store work fails the runs leave the soft-deleting set and a run-list
// broadcast brings them back.
std::int64_t handle_delete_runs(ServerState& state, const std::vector<std::string>& run_ids,
                                RunDeletionStore store = facade_run_deletion_store());

}  // namespace tarnel::server::ui

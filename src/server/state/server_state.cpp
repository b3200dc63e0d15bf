/*
 * Keeps the runs being recorded in memory and writes their changes to the store in the background.
 * Writers change an ActiveRunState under mutex_, which marks it dirty, and then schedule a flush.
 * A run has at most one flush loop at a time, claimed in flush_in_flight_; a busy run waits on the
 * timer with that claim still held. Ending a run stops its runtime, forces flushes until the state
 * is clean or the rounds run out, and then drops it. Store writes happen outside mutex_, which
 * also guards the runner queues, proxy registries, soft-delete sets and trace-chat generations.
 */
#include "server/state/server_state.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "common/unicode.hpp"
#include "server/push/demo_install.hpp"
#include "server/push/push_hub.hpp"
#include "server/push/runner_event_queue.hpp"
#include "server/state/background_jobs.hpp"
#include "server/state/flush_timer.hpp"
#include "server/worker_pool.hpp"
#include "storage/database_manager.hpp"

namespace tarnel::server {

namespace {

using Clock = std::chrono::steady_clock;

// How long shut-down waits for run deletions: a deletion of thousands of runs
// takes seconds; a store that stopped answering must not hold the exit forever.
constexpr std::chrono::milliseconds kRunDeletionShutdownWait{60'000};

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string join_kinds(const std::set<std::string>& kinds) {
  std::string text;
  for (const auto& kind : kinds) text += (text.empty() ? "" : ",") + kind;
  return text;
}

// Lower-cased, without "-": how run ids and node uuids are matched by prefix.
std::string prefix_key(const std::string& value) {
  // "AB12-cd" becomes "ab12cd", so an id matches whether or not it is typed with its dashes.
  std::string key = unicode::py_lower(value);
  std::erase(key, '-');
  return key;
}

std::string trimmed(const std::string& value) { return std::string(unicode::py_strip(value)); }

}  // namespace

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A one-shot signal that a run's flush slot was freed. `set` stays true, so a waiter that arrives
// after the notify returns at once. Waiter and notifier share ownership, because the map entry is
// gone before the notify.
struct ServerState::DoneEvent {
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;

  void notify() {
    {
      std::lock_guard lock(mutex);
      set = true;
    }
    // Several forced flushes may wait for the same loop.
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return set; });
  }
};

// The flush pool is built before the timer, whose callback submits to it. A worker count of zero
// is raised to one, as otherwise no flush would run. Options left empty fall back to the storage
// facade.
ServerState::ServerState(ServerStateOptions options)
    : options_(std::move(options)), logger_(options_.logger), last_activity_(wall_clock_seconds()) {
  if (!options_.write_snapshot) {
    options_.write_snapshot = [](const storage::ActiveRunSnapshot& snapshot) {
      storage::DB().flush_active_run_snapshot(snapshot);
    };
  }
  flush_pool_ = std::make_unique<WorkerPool>("tarnel-flush", std::max<std::size_t>(1, options_.flush_workers), logger_);
  flush_timer_ = std::make_unique<FlushTimer>([this](const std::string& run_id) { submit_flush(run_id); });
  push_ = std::make_unique<PushHub>(
      *this, options_.push_store_reads ? *options_.push_store_reads : facade_store_reads());
  jobs_ = std::make_unique<BackgroundJobs>(*this,
                                           options_.purge_store ? *options_.purge_store : facade_purge_store());
  demo_install_ = std::make_unique<DemoInstall>(*this);
}

// The timer stops before the pool it submits to. The runs it gives back still have their in-flight
// slot claimed, so each is released here to wake a forced flush that may wait for it; they are not
// written at this point.
ServerState::~ServerState() {
  push_->shutdown();
  for (const auto& run_id : flush_timer_->stop()) release_flush(run_id);
  flush_pool_->shutdown(true);
}

void ServerState::set_call_labeler(CallLabeler labeler) {
  std::lock_guard lock(mutex_);
  labeler_ = std::move(labeler);
}

void ServerState::set_run_dropped_hook(std::function<void(const std::string& run_id)> hook) {
  std::lock_guard lock(mutex_);
  run_dropped_hook_ = std::move(hook);
}

// The caller holds mutex_. A closed run counts as gone here, and that is what keeps its agent's
// late changes out. Flushes and metadata edits use held_locked, which still finds it until its
// ending drops it.
std::shared_ptr<ActiveRunState> ServerState::active_locked(const std::string& run_id) {
  auto held = held_locked(run_id);
  return held && !held->closed ? held : nullptr;
}

std::shared_ptr<ActiveRunState> ServerState::held_locked(const std::string& run_id) {
  const auto it = active_runs_.find(run_id);
  return it == active_runs_.end() ? nullptr : it->second;
}

// ---- Run attempts ----

Run ServerState::start_run_attempt(const RunAttempt& attempt) {
  // Starting again under the same id replaces the earlier ActiveRunState. An ending still at work
  // on the old one notices that the pointer differs and leaves the new attempt alone. Proxy
  // clients and pending tool uses of the earlier attempt are cleared first, so the new one does
  // not inherit them.
  clear_claude_proxy_clients(attempt.run_id);
  clear_claude_pending_tool_uses(attempt.run_id);
  Run result;
  {
    std::lock_guard lock(mutex_);
    auto [it, created] = runs_.try_emplace(attempt.run_id);
    Run& run = it->second;
    if (created) {
      run.run_id = attempt.run_id;
      run.registered_at = wall_clock_seconds();
    }
    // Without a project id in the attempt, the registry keeps the one it had.
    if (attempt.project_id) run.project_id = attempt.project_id;
    run.status = kRunRunning;
    run.runtime_started_at = monotonic_seconds();
    // Makes the run wait for its event stream again and restarts the time that orphaned_runs
    // measures. Without the reset, a connection made before this attempt still counts.
    if (attempt.reset_runner_connection) {
      run.sse_connected = false;
      run.registered_at = wall_clock_seconds();
    }
    auto active = std::make_shared<ActiveRunState>(ActiveRunInit{
        .run_id = attempt.run_id,
        .name = attempt.name,
        .timestamp = attempt.timestamp,
        .cwd = attempt.cwd,
        .command = attempt.command,
        .environment = attempt.environment.is_object() ? attempt.environment : json::Value::object(),
        .project_id = attempt.project_id,
        .user_id = attempt.user_id,
        .parent_run_id = attempt.parent_run_id,
        .project_root = attempt.project_root,
        .code_version = attempt.code_version,
        .metric_kinds = attempt.metric_kinds,
        .runtime_started_at = run.runtime_started_at,
    });
    // Has to come before the next line, which moves `active` away.
    run_graphs_[attempt.run_id] = active->graph;
    active_runs_[attempt.run_id] = std::move(active);
    result = run;
  }
  json::Value message = json::Value::object();
  message["type"] = "run_log_update";
  message["run_id"] = attempt.run_id;
  message["log_text"] = "";
  message["replace"] = true;
  push_->schedule_broadcast(std::move(message));
  return result;
}

bool ServerState::finish_active_run(const std::string& run_id) { return end_active_run(run_id, true); }

void ServerState::interrupt_active_run(const std::string& run_id) { end_active_run(run_id, false); }

// `chosen` runs with mutex_ held. Ids are collected first because an ending erases from
// active_runs_, which would upset this iteration. The result counts the runs chosen.
std::size_t ServerState::interrupt_runs_where(
    const std::function<bool(const std::string&, const ActiveRunState&)>& chosen) {
  std::vector<std::string> runs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [run_id, active] : active_runs_) {
      if (chosen(run_id, *active)) runs.push_back(run_id);
    }
  }
  // Outside the lock: each ending flushes and waits for the store.
  for (const auto& run_id : runs) interrupt_active_run(run_id);
  return runs.size();
}

std::size_t ServerState::interrupt_open_subruns(const std::string& parent_run_id) {
  std::vector<std::string> runs;
  {
    std::lock_guard lock(mutex_);
    // Sub-runs nest (a run block inside a launched sub-run): the whole open
    // subtree goes, or a grandchild would record on with no runner behind it.
    std::set<std::string> parents{parent_run_id};
    // Repeats until a pass adds nothing, because a child can come before its parent in the
    // iteration. With p > a > b and b visited first, the first pass takes a, the second takes b
    // and the third ends the loop. insert().second keeps a run from being taken twice, so a cycle
    // of parents ends too.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [run_id, active] : active_runs_) {
        if (active->status == kRunRunning && active->parent_run_id && parents.contains(*active->parent_run_id) &&
            parents.insert(run_id).second) {
          runs.push_back(run_id);
          grew = true;
        }
      }
    }
  }
  // Parents stand before their children in `runs`, as a run is added only once its parent is in
  // the set.
  for (const auto& run_id : runs) interrupt_active_run(run_id);
  return runs.size();
}

// The endings come first because they still update the entries of runs_; the project's entries are
// erased after that.
void ServerState::end_project_runs(const std::string& project_id) {
  interrupt_runs_where([&](const std::string&, const ActiveRunState& active) { return active.project_id == project_id; });
  std::lock_guard lock(mutex_);
  std::erase_if(runs_, [&](const auto& entry) { return entry.second.project_id == project_id; });
}

// Stops the runtime, flushes in rounds until the state is clean, then drops the run with its graph
// and proxy entries. False means that the last flush failed while changes were still pending. A
// run that is not active, or that a new attempt replaced meanwhile, gives true.
bool ServerState::end_active_run(const std::string& run_id, bool finish) {
  std::shared_ptr<ActiveRunState> ending;
  {
    std::lock_guard lock(mutex_);
    ending = active_locked(run_id);
    const auto run = runs_.find(run_id);
    if (!ending) {
      // A run already closed by another ending lands here too: it is marked finished, and that
      // other ending does the flushing and dropping.
      if (run != runs_.end()) run->second.status = kRunFinished;
      return true;
    }
    // A second ending of the same attempt (a finish racing the stream's end)
    // must not measure the runtime again: the first one already stopped it.
    if (ending->status == kRunRunning) {
      if (finish) {
        ending->finalize_runtime();
      } else {
        ending->interrupt_runtime();
      }
      ending->status = kRunFinished;
      ending->mark_dirty({storage::dirty_kind::kRuntime});
    }
    // Without a start time, get_live_runtime_seconds no longer counts on from the registry once
    // the state is dropped.
    if (run != runs_.end()) run->second.runtime_started_at.reset();
  }
  // The state is dropped only when it is clean, checked under the lock that every
  // writer takes: a change acknowledged while the final flush ran is written too.
  // A run that keeps changing is closed to its agent's changes after two rounds;
  // only metadata edits from a user interface still reach it then.
  constexpr int kRoundsBeforeClosing = 2;
  // Five rounds in all: the agent can still write during rounds 1 and 2, the run is closed before
  // the flush of round 3, and round 5 drops the state even if it is dirty.
  constexpr int kFinalFlushRounds = kRoundsBeforeClosing + 3;
  std::function<void(const std::string&)> dropped_hook;
  bool written = true;
  for (int round = 1;; ++round) {
    if (round == kRoundsBeforeClosing + 1) {
      std::lock_guard lock(mutex_);
      // Only this ending's own state is closed, never that of a newer attempt with the same id.
      if (held_locked(run_id) == ending) ending->closed = true;
    }
    const bool stored = final_flush(run_id);
    std::lock_guard lock(mutex_);
    // A new attempt of the run may have started meanwhile; it is not this one's to end.
    if (held_locked(run_id) != ending) return true;
    // Still dirty after the last round only when the store kept failing (logged)
    // or a user interface kept editing.
    if (ending->dirty() && round < kFinalFlushRounds) continue;
    // A failed flush does no harm if the state is clean by now, for example because a background
    // loop wrote it.
    written = stored || !ending->dirty();
    if (const auto run = runs_.find(run_id); run != runs_.end()) run->second.status = kRunFinished;
    active_runs_.erase(run_id);
    run_graphs_.erase(run_id);
    claude_proxy_clients_.erase(run_id);
    claude_pending_tool_uses_.erase(run_id);
    dropped_hook = run_dropped_hook_;
    break;
  }
  // The hook was copied under the lock and is called after its release, when the run is already
  // gone from the maps.
  if (dropped_hook) dropped_hook(run_id);
  return written;
}

// Three tries with pauses of 100 ms and 200 ms between them; the third failure is logged and gives
// false. A run left dirty by newer changes is not a failure of the store and returns true without
// another try.
bool ServerState::final_flush(const std::string& run_id) {
  // A store that fails for a moment must not cost the run its last calls: the
  // final flush is tried a few times before the state is dropped.
  constexpr int kFinalFlushTries = 3;
  for (int attempt = 1;; ++attempt) {
    try {
      force_flush_active_run(run_id);
      return true;
    } catch (const ActiveRunStillDirty&) {
      return true;  // the ending's next round looks again, and closes the run to its agent
    } catch (const std::exception& e) {
      if (attempt == kFinalFlushTries) {
        if (logger_) logger_->error("Runtime finalize flush failed for run {}\n{}", run_id, e.what());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
  }
}

// ---- Readers ----

std::shared_ptr<ActiveRunState> ServerState::get_active_run(const std::string& run_id) {
  // Hands out the live object, not a copy. The shared_ptr keeps it alive after the run is dropped,
  // but its fields still change under the state lock, so a caller holds that lock while reading
  // them.
  std::lock_guard lock(mutex_);
  return active_locked(run_id);
}

bool ServerState::has_active_run(const std::string& run_id) { return get_active_run(run_id) != nullptr; }

// Walks up the parents and needs each of them to be active and running. An absent or empty parent
// id, or a run that names itself, marks the top.
bool ServerState::is_run_recording(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  // A sub-run under a parent that is ending is ending too: its parent's ending
  // may already have looked for the sub-runs to end.
  std::string current = run_id;
  // With 3 active runs at most 4 ids are looked at. A chain without repeats has no more than 3, so
  // running out of steps means a cycle.
  for (std::size_t depth = 0; depth <= active_runs_.size(); ++depth) {
    const auto active = active_locked(current);
    if (!active || active->status != kRunRunning) return false;
    if (!active->parent_run_id || active->parent_run_id->empty() || *active->parent_run_id == current) return true;
    current = *active->parent_run_id;
  }
  return false;  // a cycle of parents: no run of it can be the top
}

// Reaches a closed run as well, since it looks the run up with held_locked. `change` is called
// under mutex_. False when no state is held for the run.
bool ServerState::edit_held_run_metadata(const std::string& run_id,
                                         const std::function<void(ActiveRunState&)>& change) {
  {
    std::lock_guard lock(mutex_);
    const auto held = held_locked(run_id);
    if (!held) return false;
    change(*held);
    held->mark_dirty({storage::dirty_kind::kMetadata});
  }
  // An ending run is flushed by its ending; a recording one by its next flush.
  schedule_active_run_flush(run_id);
  return true;
}

// Both keys are there even when unset, with null as value, so a caller can test the type without
// looking for the key. No value at all means that the run is not active.
std::optional<json::Value> ServerState::get_active_scope(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return std::nullopt;
  json::Value scope = json::Value::object();
  scope["project_id"] = active->project_id ? json::Value(*active->project_id) : json::Value(nullptr);
  scope["user_id"] = active->user_id ? json::Value(*active->user_id) : json::Value(nullptr);
  return scope;
}

std::optional<json::Value> ServerState::get_active_parent_metadata(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return std::nullopt;
  auto text = [](const std::optional<std::string>& value) {
    // Unset texts become null and are not left out, so the object has the same keys for each run.
    return value ? json::Value(*value) : json::Value(nullptr);
  };
  json::Value metadata = json::Value::object();
  metadata["project_id"] = text(active->project_id);
  metadata["project_root"] = text(active->project_root);
  metadata["name"] = text(active->name);
  metadata["cwd"] = text(active->cwd);
  metadata["command"] = text(active->command);
  metadata["environment"] = active->environment;
  metadata["code_version"] = active->code_version ? *active->code_version : json::Value(nullptr);
  json::Value kinds = json::Value::object();
  for (const auto& [key, kind] : active->metric_kinds) kinds[key] = kind;
  metadata["metric_kinds"] = std::move(kinds);
  return metadata;
}

// With a list, rows follow its order and ids that are not active are skipped, so the result can be
// shorter than the list. Without one, each held run gives a row, including one its ending has
// closed.
json::Value ServerState::get_active_run_rows(const std::optional<std::vector<std::string>>& run_ids) {
  std::lock_guard lock(mutex_);
  json::Value rows = json::Value::array();
  if (run_ids) {
    for (const auto& run_id : *run_ids) {
      if (const auto active = active_locked(run_id)) rows.push_back(active->to_run_row());
    }
  } else {
    for (const auto& [run_id, active] : active_runs_) rows.push_back(active->to_run_row());
  }
  return rows;
}

std::optional<json::Value> ServerState::get_active_run_detail(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return std::nullopt;
  return active->to_detail_row();
}

std::optional<json::Value> ServerState::get_active_llm_call_row(const std::string& run_id,
                                                                const std::string& node_uuid) {
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return std::nullopt;
  const ActiveLlmCall* call = active->find_call(node_uuid);
  if (!call) return std::nullopt;
  return call->to_row();
}

// Lets a caller look at a call without building a row. `read` runs under mutex_ and must not keep
// the reference, which can become invalid once the lock is released. False when the run or the
// call is not there.
bool ServerState::read_active_llm_call(const std::string& run_id, const std::string& node_uuid,
                                       const std::function<void(const ActiveLlmCall&)>& read) {
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return false;
  const ActiveLlmCall* call = active->find_call(node_uuid);
  if (!call) return false;
  read(*call);
  return true;
}

std::optional<std::vector<json::Value>> ServerState::get_active_llm_call_rows(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return std::nullopt;
  std::vector<json::Value> rows;
  rows.reserve(active->call_order().size());
  // Relies on call_order naming only calls the run holds, as the pointer is used without a check.
  // The order of the rows is that of call_order.
  for (const auto& uuid : active->call_order()) rows.push_back(active->find_call(uuid)->to_row());
  return rows;
}

std::optional<std::vector<json::Value>> ServerState::get_active_llm_call_metadata_rows(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return std::nullopt;
  std::vector<json::Value> rows;
  rows.reserve(active->call_order().size());
  for (const auto& uuid : active->call_order()) rows.push_back(active->find_call(uuid)->to_metadata_row());
  return rows;
}

std::optional<storage::PriorRetrievalRecord> ServerState::get_active_prior_retrieval(const std::string& run_id,
                                                                                     const std::string& node_uuid) {
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return std::nullopt;
  const auto* record = active->find_prior_retrieval(node_uuid);
  if (!record) return std::nullopt;
  // Returned as a copy, because the pointer is only good while the lock is held.
  return *record;
}

std::optional<std::vector<storage::PriorRetrievalRecord>> ServerState::get_active_prior_retrievals(
    const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return std::nullopt;
  std::vector<storage::PriorRetrievalRecord> records;
  for (const auto& [uuid, record] : active->prior_retrievals()) records.push_back(record);
  return records;
}

// Compares normalized forms but returns the ids as registered, with their dashes and case. An
// empty value is a prefix of everything and matches each held run.
std::vector<std::string> ServerState::find_active_run_ids_by_prefix(const std::string& value) {
  const std::string prefix = prefix_key(value);
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [run_id, active] : active_runs_) {
    if (prefix_key(run_id).starts_with(prefix)) ids.push_back(run_id);
  }
  return ids;
}

// No value means that the run is not active; an empty list means that it is, but nothing matched.
std::optional<std::vector<std::string>> ServerState::find_active_node_uuids_by_prefix(const std::string& run_id,
                                                                                      const std::string& value) {
  const std::string prefix = prefix_key(value);
  std::lock_guard lock(mutex_);
  const auto active = active_locked(run_id);
  if (!active) return std::nullopt;
  std::vector<std::string> uuids;
  for (const auto& uuid : active->call_order()) {
    if (prefix_key(uuid).starts_with(prefix)) uuids.push_back(uuid);
  }
  return uuids;
}

// ---- Writers ----

bool ServerState::mark_active_run_dirty(const std::string& run_id, const std::vector<std::string>& kinds) {
  {
    // The pattern of the writers below: look the run up and change it under one hold of the lock,
    // release it, then schedule a flush. False means that the run is not active or already closed,
    // and nothing was recorded.
    std::lock_guard lock(mutex_);
    const auto active = active_locked(run_id);
    if (!active) return false;
    active->mark_dirty(kinds);
  }
  schedule_active_run_flush(run_id);
  return true;
}

// The labeler works on the call's whole input, so it is copied under the lock and called without
// it, and only when the caller gave no label. The run may end in the meantime, which is why it is
// looked up afterwards.
bool ServerState::record_prepared_llm_call(const std::string& run_id, PreparedCallFields fields) {
  if (!fields.label) {
    CallLabeler labeler;
    {
      std::lock_guard lock(mutex_);
      labeler = labeler_;
    }
    if (labeler) fields.label = labeler(fields.input_json, fields.api_type);
  }
  {
    std::lock_guard lock(mutex_);
    const auto active = active_locked(run_id);
    if (!active) return false;
    active->record_prepared_call(std::move(fields));
  }
  schedule_active_run_flush(run_id);
  return true;
}

bool ServerState::finalize_active_llm_call(const std::string& run_id, const FinalizeCall& fields) {
  {
    std::lock_guard lock(mutex_);
    const auto active = active_locked(run_id);
    if (!active) return false;
    active->finalize_call(fields);
  }
  schedule_active_run_flush(run_id);
  return true;
}

bool ServerState::record_active_prior_metadata(const std::string& run_id, const std::string& node_uuid,
                                               const json::Value& payload) {
  {
    std::lock_guard lock(mutex_);
    const auto active = active_locked(run_id);
    if (!active) return false;
    active->record_prior_metadata(node_uuid, payload);
  }
  schedule_active_run_flush(run_id);
  return true;
}

bool ServerState::update_active_llm_call_embeddings(const std::string& run_id, const std::string& node_uuid,
                                                    std::optional<storage::Bytes> retrieval_input_embedding,
                                                    std::optional<storage::Bytes> output_embedding,
                                                    std::optional<std::string> embedding_model_id,
                                                    std::optional<std::string> embedding_source_version) {
  {
    std::lock_guard lock(mutex_);
    const auto active = active_locked(run_id);
    if (!active) return false;
    // Refused by the run itself, for which no flush is scheduled. The caller sees the same false
    // as for a run that is not active and can turn to the store in both cases.
    if (!active->update_llm_call_embeddings(node_uuid, std::move(retrieval_input_embedding),
                                            std::move(output_embedding), std::move(embedding_model_id),
                                            std::move(embedding_source_version))) {
      return false;
    }
  }
  schedule_active_run_flush(run_id);
  return true;
}

// No value when the run is not active, false when `value` is no longer its text, true when the
// summary was stored. Only the last marks the run dirty and schedules a flush.
std::optional<bool> ServerState::update_active_session_io_summary_if_current(const std::string& run_id,
                                                                             const std::string& kind,
                                                                             const std::string& value,
                                                                             const std::string& summary) {
  bool stored = false;
  {
    std::lock_guard lock(mutex_);
    const auto active = active_locked(run_id);
    if (!active) return std::nullopt;
    stored = active->update_session_io_summary_if_current(kind, value, summary);
    if (stored) active->mark_dirty({storage::dirty_kind::kSessionIo});
  }
  if (stored) schedule_active_run_flush(run_id);
  return stored;
}

// A summary already present is never overwritten. If the run has no session input yet, it takes
// the given one along with the summary; otherwise both texts must agree apart from outer
// whitespace, so " hi " matches "hi".
std::optional<bool> ServerState::set_active_session_input_summary_if_missing_or_current(
    const std::string& run_id, const std::string& session_input, const std::string& summary) {
  {
    std::lock_guard lock(mutex_);
    const auto active = active_locked(run_id);
    if (!active) return std::nullopt;
    if (active->session_input_summary) return false;
    if (!active->session_input || active->session_input->empty()) {
      active->session_input = session_input;
    } else if (trimmed(*active->session_input) != trimmed(session_input)) {
      return false;
    }
    active->session_input_summary = summary;
    active->mark_dirty({storage::dirty_kind::kSessionIo});
  }
  schedule_active_run_flush(run_id);
  return true;
}

// ---- Flushing ----

void ServerState::schedule_active_run_flush(const std::string& run_id) {
  {
    // The slot is checked and claimed under one lock, which is what limits a run to one loop.
    // Skipping a run already in flight loses nothing: its loop looks for new changes after each
    // write, and a run on the timer is picked up when due. A closed run is left to its ending.
    std::lock_guard lock(mutex_);
    if (!active_locked(run_id) || flush_in_flight_.contains(run_id)) return;
    flush_in_flight_.insert(run_id);
  }
  submit_flush(run_id);
}

// Hands a run whose in-flight slot is claimed to the flush pool.
void ServerState::submit_flush(const std::string& run_id) {
  // Called for a fresh claim and also by the timer when a held run is due; in the second case the
  // slot has stayed claimed since the loop put the run on hold.
  const bool queued = flush_pool_->submit([this, run_id] { flush_loop(run_id, FlushMode::background); });
  // The pool is shutting down; the shut-down's forced flush takes the run.
  if (!queued) release_flush(run_id);
}

// Frees the run's in-flight slot and wakes the forced flushes waiting for it.
void ServerState::release_flush(const std::string& run_id) {
  // Slot and event go under one lock. A forced flush therefore either finds the slot free or has
  // registered an event that is notified here, and cannot wait for a loop that is already gone.
  std::shared_ptr<DoneEvent> done;
  {
    std::lock_guard lock(mutex_);
    flush_in_flight_.erase(run_id);
    if (auto it = flush_done_events_.find(run_id); it != flush_done_events_.end()) {
      done = it->second;
      flush_done_events_.erase(it);
    }
  }
  if (done) done->notify();
}

namespace {

// Twice the flush interval after the first failure, doubling up to 5 s: a store
// that is back is written to within seconds, one that stays down is not tried
// (and logged) at every change.
Clock::duration failed_write_retry_delay(int failures, Clock::duration interval) {
  // With an interval of 1 s the delays are 2 s, 4 s and then 5 s, since 8 s is cut to the longest.
  // An interval below 100 ms counts as 100 ms, so an interval of zero does not retry without
  // pause. The loop stops doubling at the longest delay, so a large failure count cannot overflow
  // it.
  const Clock::duration base = std::max<Clock::duration>(interval, std::chrono::milliseconds(100));
  const Clock::duration longest = std::chrono::seconds(5);
  Clock::duration delay = base;
  for (int i = 0; i < failures && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

}  // namespace

// The caller has claimed the run's in-flight slot. Takes a snapshot, writes it and clears what was
// written, until the run is clean. Each way out frees the slot except the two returns after a
// successful hold: there the timer keeps the claim and comes back through submit_flush. A failed
// write is logged and retried later in background mode, and thrown to the caller in forced mode.
void ServerState::flush_loop(const std::string& run_id, FlushMode mode) {
  int iterations = 0;
  const Clock::time_point loop_start = Clock::now();
  auto release = [&] {
    release_flush(run_id);
    if (iterations > 0 && logger_) {
      logger_->info("flush_loop_done run={} iterations={} total_ms={:.1f}", run_id, iterations, elapsed_ms(loop_start));
    }
  };
  // A negative interval becomes zero; the due time then never lies ahead, and no run is held
  // between successful writes.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, options_.flush_interval_seconds)));
  try {
    while (true) {
      std::optional<storage::ActiveRunSnapshot> snapshot;
      {
        std::lock_guard lock(mutex_);
        const auto active = held_locked(run_id);
        if (!active) break;
        const Clock::time_point now = Clock::now();
        // A busy run is written at most once per interval: it keeps the
        // in-flight slot and waits on the timer, so later changes join this
        // wait. Never while a forced flush waits for this loop.
        const Clock::time_point due = active->last_flush_write + interval;
        // With an interval of 1 s and the last write at 10.0 s, a change at 10.3 s waits until
        // 11.0 s. The event check and the hold share mutex_ with force_flush_active_run: either
        // its event is seen here, or the run is already on the timer for its hurry call to find.
        // Once the timer is stopped, hold returns false and the run is written at once.
        if (mode == FlushMode::background && now < due && active->dirty() &&
            !flush_done_events_.contains(run_id) && flush_timer_->hold(run_id, due)) {
          return;
        }
        // Empty when there is nothing to write, which ends the loop below.
        snapshot = active->snapshot();
        // Counted from the start of the write and set before its outcome is known, so a failed
        // write moves the next due time as well.
        if (snapshot) active->last_flush_write = now;
      }
      if (!snapshot) break;
      ++iterations;
      const Clock::time_point write_start = Clock::now();
      try {
        // Runs without mutex_, so a slow store does not hold up the agent's calls. Changes made
        // meanwhile go into the live state, not into this snapshot.
        options_.write_snapshot(*snapshot);
      } catch (const std::exception& e) {
        // Passes through the outer handler, which frees the slot before the exception reaches
        // force_flush_active_run's caller.
        if (mode == FlushMode::forced) throw;
        if (logger_) logger_->error("Active run snapshot flush failed for run {}\n{}", run_id, e.what());
        // Tried again on the timer, not only at the agent's next change: a quiet
        // agent (waiting on a person, a tool, a long model call) would otherwise
        // leave calls it was told were recorded in memory only.
        std::lock_guard lock(mutex_);
        const auto active = held_locked(run_id);
        if (!active) break;
        // The count grows with each failure in a row and goes back to zero after a write that
        // succeeds.
        const auto retry = Clock::now() + failed_write_retry_delay(++active->failed_background_writes, interval);
        // When a forced flush waits or the timer has stopped, the slot is freed instead; the
        // waiting flush then wakes and tries the write itself.
        if (!flush_done_events_.contains(run_id) && flush_timer_->hold(run_id, retry)) return;
        break;
      }
      if (logger_) {
        logger_->info("flush_iter run={} iter={} elapsed_ms={:.1f} kinds={} llm_calls={} prior_retrievals={}", run_id,
                      iterations, elapsed_ms(write_start), join_kinds(snapshot->dirty_kinds()),
                      snapshot->llm_calls.size(), snapshot->prior_retrievals.size());
      }
      std::lock_guard lock(mutex_);
      const auto active = held_locked(run_id);
      if (!active) break;
      active->failed_background_writes = 0;
      // Takes the snapshot so that only the versions it holds are cleared. A change made during
      // the write stays dirty and goes into the next iteration.
      active->clear_dirty_versions(*snapshot);
      if (!active->dirty()) break;
      // A forced flush waiting for this loop takes over: the loop would run as
      // long as the agent keeps writing. The forced loop itself looks again after
      // a few writes, for the same reason.
      if (mode == FlushMode::background && flush_done_events_.contains(run_id)) break;
      if (mode == FlushMode::forced && iterations >= kForcedFlushWritesPerAttempt) break;
    }
  } catch (...) {
    // Without this the slot would stay claimed: later changes would find the run in flight and
    // schedule nothing, and forced flushes would wait for good.
    release();
    throw;
  }
  release();
}

// Writes until the run is clean, up to kForcedFlushAttempts attempts. Each attempt either waits
// for the loop that has the slot or claims the slot and writes on the calling thread. Store errors
// from its own write pass through; ActiveRunStillDirty means that changes are left after the last
// attempt. Call it without the state lock, as the loop it waits for needs that lock to finish.
void ServerState::force_flush_active_run(const std::string& run_id) {
  const Clock::time_point start = Clock::now();
  for (int attempt = 1; attempt <= kForcedFlushAttempts; ++attempt) {
    std::shared_ptr<DoneEvent> wait_for;
    {
      std::lock_guard lock(mutex_);
      const auto active = held_locked(run_id);
      if (!active || !active->dirty()) {
        if (attempt > 1 && logger_) {
          logger_->info("force_flush run={} attempts={} total_ms={:.1f}", run_id, attempt, elapsed_ms(start));
        }
        return;
      }
      if (flush_in_flight_.contains(run_id)) {
        // Forced flushes of the same run share one event, and the first one creates it.
        auto& event = flush_done_events_[run_id];
        if (!event) event = std::make_shared<DoneEvent>();
        wait_for = event;
        // A run waiting for its next background write is written now instead.
        flush_timer_->hurry(run_id);
      } else {
        flush_in_flight_.insert(run_id);
      }
    }
    if (wait_for) {
      wait_for->wait();
      // The finished loop may have written everything, stopped early or failed, so the state is
      // looked at again before anything is claimed.
      continue;
    }
    flush_loop(run_id, FlushMode::forced);
  }
  std::unique_lock lock(mutex_);
  const auto active = held_locked(run_id);
  if (active && active->dirty()) {
    // Changes that came while this flush held the run found it in flight; the
    // background flush takes them on from here.
    lock.unlock();
    schedule_active_run_flush(run_id);
    throw ActiveRunStillDirty("Active run remained dirty after forced flush: " + run_id);
  }
}

// The ids are copied because a flush must not run under the lock. A run that fails is logged and
// the others still get their turn.
void ServerState::force_flush_all_active_runs() {
  std::vector<std::string> run_ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [run_id, active] : active_runs_) run_ids.push_back(run_id);
  }
  for (const auto& run_id : run_ids) {
    try {
      force_flush_active_run(run_id);
    } catch (const std::exception& e) {
      if (logger_) logger_->warn("Could not force-flush active run {} during shutdown: {}", run_id, e.what());
    }
  }
}

// ---- Claude Code proxy registries ----

void ServerState::register_claude_proxy_client(const std::string& run_id, const std::string& client_id,
                                               const std::string& upstream_base_url,
                                               const std::optional<std::string>& stack_trace) {
  std::lock_guard lock(mutex_);
  // Kept only for a run that records: nothing would ever remove an entry of another.
  if (!active_locked(run_id)) return;
  claude_proxy_clients_[run_id][client_id] = {upstream_base_url, stack_trace.value_or("")};
}

std::optional<ClaudeProxyClient> ServerState::get_claude_proxy_client(const std::string& run_id,
                                                                      const std::string& client_id) {
  std::lock_guard lock(mutex_);
  const auto run = claude_proxy_clients_.find(run_id);
  if (run == claude_proxy_clients_.end()) return std::nullopt;
  const auto client = run->second.find(client_id);
  if (client == run->second.end()) return std::nullopt;
  return client->second;
}

void ServerState::clear_claude_proxy_clients(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  claude_proxy_clients_.erase(run_id);
}

// A second registration under the same tool use id replaces the payload of the first.
void ServerState::register_claude_pending_tool_use(const std::string& run_id, const std::string& tool_use_id,
                                                   const json::Value& payload) {
  std::lock_guard lock(mutex_);
  claude_pending_tool_uses_[run_id][tool_use_id] = payload;
}

// Each payload is handed out once; a second call for the same id finds nothing. The run's inner
// map goes with its last entry, so no empty maps pile up.
std::optional<json::Value> ServerState::pop_claude_pending_tool_use(const std::string& run_id,
                                                                    const std::string& tool_use_id) {
  std::lock_guard lock(mutex_);
  const auto run = claude_pending_tool_uses_.find(run_id);
  if (run == claude_pending_tool_uses_.end()) return std::nullopt;
  const auto entry = run->second.find(tool_use_id);
  if (entry == run->second.end()) return std::nullopt;
  json::Value payload = std::move(entry->second);
  run->second.erase(entry);
  if (run->second.empty()) claude_pending_tool_uses_.erase(run);
  return payload;
}

void ServerState::clear_claude_pending_tool_uses(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  claude_pending_tool_uses_.erase(run_id);
}

// ---- Runtime ----

std::optional<double> ServerState::get_live_runtime_seconds(const std::string& run_id) {
  // An active run measures its own time. For any other the registry's start time is used, which is
  // absent once the attempt has ended, so the result is then empty. The value is kept from going
  // below zero.
  std::lock_guard lock(mutex_);
  if (const auto active = active_locked(run_id)) return active->live_runtime_seconds();
  const auto run = runs_.find(run_id);
  if (run == runs_.end() || !run->second.runtime_started_at) return std::nullopt;
  return std::max(0.0, monotonic_seconds() - *run->second.runtime_started_at);
}

// The store is read after the lock is released. A missing run or a value that is not a number
// gives no result, not zero.
std::optional<double> ServerState::get_persisted_active_runtime_seconds(const std::string& run_id) {
  {
    std::lock_guard lock(mutex_);
    if (const auto active = active_locked(run_id)) return active->live_runtime_seconds();
  }
  const auto detail = storage::DB().get_run_detail(run_id);
  if (!detail) return std::nullopt;
  const auto it = detail->find("active_runtime_seconds");
  if (it == detail->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<double> ServerState::checkpoint_run_runtime(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  if (const auto active = active_locked(run_id)) {
    const auto value = active->checkpoint_runtime();
    // Marked dirty without scheduling a flush: the new value goes out with the run's next write.
    if (value) active->mark_dirty({storage::dirty_kind::kRuntime});
    return value;
  }
  // Takes mutex_ a second time on the same thread, so the mutex has to stay recursive.
  return get_live_runtime_seconds(run_id);
}

// ---- Registry snapshot and orphan sweep ----

std::vector<std::string> ServerState::orphaned_runs() {
  const double now = wall_clock_seconds();
  std::vector<std::string> orphans;
  std::lock_guard lock(mutex_);
  for (const auto& [run_id, run] : runs_) {
    // A run counts as orphaned when it is still running and has an event queue whose stream was
    // not opened within the timeout. With a timeout of 30 s, a run registered at 100 s qualifies
    // after 130 s. Runs without a queue are left alone.
    if (run.status == kRunRunning && runner_event_queues_.contains(run_id) && !run.sse_connected &&
        now - run.registered_at > options_.orphan_timeout_seconds) {
      orphans.push_back(run_id);
    }
  }
  return orphans;
}

// The run is interrupted before its sub-runs, so that is_run_recording already answers false for
// anything beneath it. Each ending flushes and can wait for the store, so the list is made first
// and worked through without the lock.
std::vector<std::string> ServerState::sweep_dead_runs() {
  const std::vector<std::string> orphans = orphaned_runs();
  for (const auto& run_id : orphans) {
    if (logger_) logger_->info("Sweeping orphaned run {}", run_id);
    interrupt_active_run(run_id);
    interrupt_open_subruns(run_id);
    remove_runner_event_queue(run_id);
  }
  return orphans;
}

// Sweeps first, so orphans do not show up as running; the call can therefore block on the store.
// The result is a copy that no longer follows later changes.
RunSnapshot ServerState::get_run_snapshot() {
  sweep_dead_runs();
  std::lock_guard lock(mutex_);
  RunSnapshot snapshot;
  snapshot.runs = runs_;
  for (const auto& [run_id, run] : runs_) {
    if (run.status == kRunRunning) snapshot.running_run_ids.push_back(run_id);
  }
  return snapshot;
}

// ---- Runner event queues ----

std::shared_ptr<RunnerEventQueue> ServerState::create_runner_event_queue(const std::string& run_id) {
  // Replaces an earlier queue of the run. Whoever still holds the old one keeps it through the
  // shared_ptr, but lookups no longer find it.
  auto queue = std::make_shared<RunnerEventQueue>();
  std::lock_guard lock(mutex_);
  runner_event_queues_[run_id] = queue;
  return queue;
}

std::shared_ptr<RunnerEventQueue> ServerState::get_runner_event_queue(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto it = runner_event_queues_.find(run_id);
  return it == runner_event_queues_.end() ? nullptr : it->second;
}

void ServerState::remove_runner_event_queue(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runner_event_queues_.erase(run_id);
}

// Takes the run out of the orphan check until a new attempt resets the connection. False for a run
// this process does not know.
bool ServerState::mark_runner_connected(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto run = runs_.find(run_id);
  if (run == runs_.end()) return false;
  run->second.sse_connected = true;
  return true;
}

// Entries of runs_ outlive the active state, so a finished run still answers here after it was
// dropped, until end_project_runs removes it.
std::optional<std::string> ServerState::get_run_status(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto run = runs_.find(run_id);
  if (run == runs_.end()) return std::nullopt;
  return run->second.status;
}

// ---- Soft-delete sets ----

void ServerState::add_soft_deleting_run_ids(const std::vector<std::string>& run_ids) {
  std::lock_guard lock(mutex_);
  soft_deleting_run_ids_.insert(run_ids.begin(), run_ids.end());
}

void ServerState::clear_soft_deleting_run_ids(const std::vector<std::string>& run_ids) {
  std::lock_guard lock(mutex_);
  for (const auto& run_id : run_ids) soft_deleting_run_ids_.erase(run_id);
}

std::set<std::string> ServerState::get_soft_deleting_run_ids() {
  std::lock_guard lock(mutex_);
  return soft_deleting_run_ids_;
}

// Ids are trimmed here just as in the matching clear, so an entry added with stray whitespace can
// still be removed. A blank id on either side is ignored.
void ServerState::add_soft_deleting_annotation_run_id(const std::string& project_id, const std::string& run_id) {
  const std::string project = trimmed(project_id), run = trimmed(run_id);
  if (project.empty() || run.empty()) return;
  std::lock_guard lock(mutex_);
  soft_deleting_annotation_run_ids_[project].insert(run);
}

void ServerState::clear_soft_deleting_annotation_run_id(const std::string& project_id, const std::string& run_id) {
  const std::string project = trimmed(project_id), run = trimmed(run_id);
  if (project.empty() || run.empty()) return;
  std::lock_guard lock(mutex_);
  const auto it = soft_deleting_annotation_run_ids_.find(project);
  if (it == soft_deleting_annotation_run_ids_.end()) return;
  it->second.erase(run);
  // A project without entries is removed, so the map holds only projects with a deletion under
  // way.
  if (it->second.empty()) soft_deleting_annotation_run_ids_.erase(it);
}

std::set<std::string> ServerState::get_soft_deleting_annotation_run_ids(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  const auto it = soft_deleting_annotation_run_ids_.find(trimmed(project_id));
  if (it == soft_deleting_annotation_run_ids_.end()) return {};
  return it->second;
}

// ---- Background threads ----

void ServerState::run_in_background(std::function<void()> target, const std::string& name) {
  // Counted before the thread starts, so the count already includes a thread that has not run yet.
  ++background_running_;
  std::thread thread([this, target = std::move(target), name] {
    // An exception that leaves a thread's function ends the process, so both kinds are caught and
    // logged here.
    try {
      target();
    } catch (const std::exception& e) {
      if (logger_) logger_->error("Background task {} failed\n{}", name, e.what());
    } catch (...) {
      if (logger_) logger_->error("Background task {} failed\nnon-standard exception", name);
    }
    --background_running_;
  });
  // Linux allows thread names of 15 characters plus the terminator and refuses longer ones:
  // "deleted-run-purge" becomes "deleted-run-pur".
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
  // ServerState lives as long as the process, so a detached worker never outlives it.
  thread.detach();
}

// Deletions have a count of their own, raised before the thread starts, so that shutdown can wait
// for them and not for every background thread.
void ServerState::start_run_delete_worker(std::function<void()> target) {
  {
    std::lock_guard lock(delete_workers_mutex_);
    ++run_delete_workers_running_;
  }
  // Counted down by the thread as it ends, or here when none could be started.
  struct CountDown {
    ServerState* state;
    ~CountDown() {
      if (state != nullptr) state->run_delete_worker_ended();
    }
  };
  CountDown if_not_started{this};
  run_in_background(
      [this, target = std::move(target)] {
        // A destructor does the counting, so a target that throws is counted down as well; a
        // missed one would keep shutdown waiting for its full limit.
        CountDown at_end{this};
        target();
      },
      "delete-runs");
  // The thread counts down from here on. Leaving this guard armed would count the same worker
  // twice.
  if_not_started.state = nullptr;
}

void ServerState::run_delete_worker_ended() {
  std::lock_guard lock(delete_workers_mutex_);
  --run_delete_workers_running_;
  delete_workers_done_.notify_all();
}

// True once no deletion runs. A limit of zero only asks and does not wait.
bool ServerState::wait_for_run_delete_workers(std::chrono::milliseconds limit) {
  std::unique_lock lock(delete_workers_mutex_);
  return delete_workers_done_.wait_for(lock, limit, [this] { return run_delete_workers_running_ == 0; });
}

// ---- Trace-chat generations ----

std::int64_t ServerState::begin_trace_chat_request(const std::string& run_id) {
  // Each request of a run gets the next number and becomes the current one. After two calls the
  // second has generation 2, and generation 1 is no longer current although nobody cancelled it.
  // The counter is not reset when a request finishes, so a late worker cannot mistake a newer
  // request for its own.
  std::lock_guard lock(mutex_);
  const std::int64_t generation = ++trace_chat_counters_[run_id];
  trace_chat_active_[run_id] = generation;
  trace_chat_cancelled_.erase({run_id, generation});
  return generation;
}

// Only marks the current generation; the worker has to ask is_trace_chat_request_cancelled and
// stop by itself. The request stays current until it is finished.
std::optional<std::int64_t> ServerState::cancel_trace_chat_request(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto it = trace_chat_active_.find(run_id);
  if (it == trace_chat_active_.end()) return std::nullopt;
  trace_chat_cancelled_.insert({run_id, it->second});
  return it->second;
}

bool ServerState::is_trace_chat_request_current(const std::string& run_id, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  const auto it = trace_chat_active_.find(run_id);
  return it != trace_chat_active_.end() && it->second == generation;
}

bool ServerState::is_trace_chat_request_cancelled(const std::string& run_id, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  return trace_chat_cancelled_.contains({run_id, generation});
}

void ServerState::finish_trace_chat_request(const std::string& run_id, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  // An older generation that finishes late must not remove the newer request, so only a matching
  // entry is erased.
  if (const auto it = trace_chat_active_.find(run_id); it != trace_chat_active_.end() && it->second == generation) {
    trace_chat_active_.erase(it);
  }
  trace_chat_cancelled_.erase({run_id, generation});
}

// ---- Activity ----

void ServerState::touch_activity() { last_activity_.store(wall_clock_seconds()); }

// True only with no open socket, no run in memory and no activity for at least the timeout.
bool ServerState::check_inactivity() {
  if (push_->socket_count() > 0) return false;
  {
    // A run being recorded is activity, even when its agent is quiet for long.
    std::lock_guard lock(mutex_);
    if (!active_runs_.empty()) return false;
  }
  return wall_clock_seconds() - last_activity_.load() >= options_.inactivity_timeout_seconds;
}

bool ServerState::inactivity_tick() {
  // Ending a run flushes it to the store: not on the caller's (I/O) thread, and
  // a thread only when there is one to end.
  if (!orphaned_runs().empty()) run_in_background([this] { sweep_dead_runs(); }, "orphan-sweep");
  return check_inactivity();
}

void ServerState::set_shutdown_handle(std::function<void()> request_exit) {
  std::lock_guard lock(mutex_);
  request_exit_ = std::move(request_exit);
}

// The handle is copied under the lock and called after its release, so the exit does not start
// with mutex_ held.
void ServerState::request_shutdown() {
  std::function<void()> request_exit;
  {
    std::lock_guard lock(mutex_);
    request_exit = request_exit_;
  }
  if (!request_exit) {
    if (logger_) logger_->warn("Cannot shut down cleanly: the HTTP server is not known");
    return;
  }
  if (logger_) logger_->info("Requesting server shutdown");
  request_exit();
}

// The order matters: deletions finish first, then the streaming runs are ended, then the jobs
// flush what is left and stop their pools. The push hub goes last, because the steps before it can
// still send notifications.
void ServerState::shutdown() {
  // A deletion the UI was told about finishes before the store closes: cut short,
  // its runs would come back, some without their calls.
  if (!wait_for_run_delete_workers(std::chrono::milliseconds(0))) {
    if (logger_) logger_->info("Waiting for run deletions to finish");
    if (!wait_for_run_delete_workers(kRunDeletionShutdownWait) && logger_) {
      logger_->warn("Run deletions still running after {} s; shutting down without them",
                    std::chrono::duration_cast<std::chrono::seconds>(kRunDeletionShutdownWait).count());
    }
  }
  // The runners' event streams end with the server: each of their runs still
  // recording is interrupted as when its runner goes, so it keeps its runtime.
  std::vector<std::string> streaming;
  {
    // Listing and clearing under one lock means that no queue is removed without its run being
    // looked at below.
    std::lock_guard lock(mutex_);
    for (const auto& [run_id, queue] : runner_event_queues_) streaming.push_back(run_id);
    runner_event_queues_.clear();
  }
  for (const auto& run_id : streaming) {
    // A run that already finished is not ended again, but its sub-runs are still looked for, as
    // some may have stayed open.
    if (get_run_status(run_id) == std::optional<std::string>(kRunRunning)) interrupt_active_run(run_id);
    interrupt_open_subruns(run_id);  // as when the stream ends: their runtime is measured too
  }
  jobs_->shutdown_background_workers();
  push_->shutdown();
}

}  // namespace tarnel::server

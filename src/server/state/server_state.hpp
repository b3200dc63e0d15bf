#pragma once
// The one owner of everything the server process knows about live runs: the run
// registry, the active runs and their live graphs, the flush of dirty state to
// the store, the runner event queues, the Claude Code proxy registries, the
// soft-delete sets, trace-chat generations and the inactivity bookkeeping. The UI
// push hub and the background jobs hang off it.
//
// Locking: one re-entrant state lock guards every map here and everything inside
// the active runs. No store, HTTP or socket I/O happens under it. Store writes of
// a live run run on the flush pool, at most one flush loop per run at a time; a
// forced flush drains a run on the calling thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "server/state/active_run_state.hpp"
#include "server/state/run_record.hpp"
#include "storage/active_run_snapshot.hpp"
#include "storage/run_graph.hpp"

namespace spdlog {
class logger;
}

namespace tarnel::server {

class PushHub;
class BackgroundJobs;
class DemoInstall;
struct PushStoreReads;
struct PurgeStore;
class RunnerEventQueue;
class WorkerPool;
class FlushTimer;

inline constexpr double kOrphanTimeoutSeconds = 5.0;
inline constexpr int kForcedFlushAttempts = 5;
// Writes one forced flush makes before it looks again: a run whose agent keeps
// writing is never clean for long, and its ending must not wait on it forever.
inline constexpr int kForcedFlushWritesPerAttempt = 5;

// A forced flush gave up on a run that kept changing (not a store failure).
struct ActiveRunStillDirty : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The least time between two background writes of one run. Changes arriving
// meanwhile are written together by the next write; a forced flush never waits.
inline constexpr double kFlushIntervalSeconds = 0.1;

// What a run attempt starts with (registration and sub-runs).
struct RunAttempt {
  std::string run_id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_root;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> name;
  storage::RunTimestamp timestamp;
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  json::Value environment = json::Value::object();
  std::optional<json::Value> code_version;
  std::map<std::string, std::string> metric_kinds;
  std::optional<std::string> user_id;
  bool reset_runner_connection = true;
};

// Writes one snapshot to the store; DB().flush_active_run_snapshot by default.
using SnapshotWriter = std::function<void(const storage::ActiveRunSnapshot&)>;
// The display label of a prepared call from its input envelope and api type.
using CallLabeler = std::function<std::optional<std::string>(const std::string& input_json, const std::string& api_type)>;

struct ServerStateOptions {
  std::shared_ptr<spdlog::logger> logger;  // the main server log; null drops lines
  SnapshotWriter write_snapshot;           // empty: the storage facade
  std::size_t flush_workers = 4;
  double flush_interval_seconds = kFlushIntervalSeconds;
  double orphan_timeout_seconds = kOrphanTimeoutSeconds;
  double inactivity_timeout_seconds = 1200;
  std::shared_ptr<PushStoreReads> push_store_reads;  // null: the storage facade
  std::shared_ptr<PurgeStore> purge_store;           // null: the storage facade
};

// A copy of the registry and the runs still running.
struct RunSnapshot {
  std::map<std::string, Run> runs;
  std::vector<std::string> running_run_ids;
};

struct ClaudeProxyClient {
  std::string upstream_base_url;
  std::string stack_trace;
};

class ServerState {
 public:
  explicit ServerState(ServerStateOptions options = {});
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // The state lock, for callers that change an active run or the maps directly.
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }
  std::recursive_mutex& mutex() { return mutex_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

  PushHub& push() { return *push_; }
  BackgroundJobs& jobs() { return *jobs_; }
  // Held from a check of whether a project exists, or whose it is, to the write
  // that depends on it (project creation, a registration that names no project).
  std::mutex& project_creation_lock() { return project_creation_lock_; }
  DemoInstall& demo_install() { return *demo_install_; }

  void set_call_labeler(CallLabeler labeler);
  // Called with a run's id once its live state is dropped, however it ended
  // (deregistered, its runner gone, swept, deleted), outside the state lock: the
  // place to release what other modules keep per run. Set once at start-up.
  void set_run_dropped_hook(std::function<void(const std::string& run_id)> hook);

  // ---- Run attempts ----
  // finish/interrupt force-flush the run and wait for the store: never call them,
  // or force_flush_*, while holding the state lock, nor on the event loop.
  Run start_run_attempt(const RunAttempt& attempt);
  // True when the run's state was written to the store before it was dropped (or
  // there was none); false when the store kept failing and its last changes are lost.
  bool finish_active_run(const std::string& run_id);
  void interrupt_active_run(const std::string& run_id);
  // Interrupts the sub-runs of `parent_run_id` still recording, and theirs. Sub-runs have no
  // event stream of their own: when their runner's ends, so has their process's
  // part in the run. Returns how many there were.
  std::size_t interrupt_open_subruns(const std::string& parent_run_id);
  // Ends every run of the project that still records, and forgets the project's
  // runs: for a project about to be deleted, whose id may then be created anew.
  void end_project_runs(const std::string& project_id);

  // ---- Maps (hold the lock while using what they return) ----
  std::map<std::string, Run>& runs() { return runs_; }
  std::map<std::string, std::shared_ptr<graph::LiveRunGraph>>& run_graphs() { return run_graphs_; }
  std::map<std::string, std::shared_ptr<RunnerEventQueue>>& runner_event_queues() { return runner_event_queues_; }

  // ---- Readers (each takes the lock; none when the run has no active state) ----
  std::shared_ptr<ActiveRunState> get_active_run(const std::string& run_id);
  // Sets metadata (name, label, notes) of a run still held in memory, also one
  // that is ending, and marks it dirty; its flush or its ending writes it.
  // False when the run is not held: the caller writes the store.
  bool edit_held_run_metadata(const std::string& run_id, const std::function<void(ActiveRunState&)>& change);
  bool has_active_run(const std::string& run_id);
  // Whether the run and every run above it are live and not ending.
  bool is_run_recording(const std::string& run_id);
  std::optional<json::Value> get_active_scope(const std::string& run_id);
  std::optional<json::Value> get_active_parent_metadata(const std::string& run_id);
  json::Value get_active_run_rows(const std::optional<std::vector<std::string>>& run_ids = std::nullopt);
  std::optional<json::Value> get_active_run_detail(const std::string& run_id);
  std::optional<json::Value> get_active_llm_call_row(const std::string& run_id, const std::string& node_uuid);
  // Runs `read` on the live call under the state lock, for callers that need a
  // few of its fields and no copy of its payloads. False when the run or the
  // call is unknown.
  bool read_active_llm_call(const std::string& run_id, const std::string& node_uuid,
                            const std::function<void(const ActiveLlmCall&)>& read);
  std::optional<std::vector<json::Value>> get_active_llm_call_rows(const std::string& run_id);
  // The rows without payload texts (ActiveLlmCall::to_metadata_row), in call order:
  // what a graph payload joins, cheap to copy under the lock.
  std::optional<std::vector<json::Value>> get_active_llm_call_metadata_rows(const std::string& run_id);
  std::optional<storage::PriorRetrievalRecord> get_active_prior_retrieval(const std::string& run_id,
                                                                          const std::string& node_uuid);
  std::optional<std::vector<storage::PriorRetrievalRecord>> get_active_prior_retrievals(const std::string& run_id);
  std::vector<std::string> find_active_run_ids_by_prefix(const std::string& value);
  std::optional<std::vector<std::string>> find_active_node_uuids_by_prefix(const std::string& run_id,
                                                                           const std::string& value);

  // ---- Writers (change under the lock, then schedule the run's flush) ----
  bool mark_active_run_dirty(const std::string& run_id, const std::vector<std::string>& kinds);
  bool record_prepared_llm_call(const std::string& run_id, PreparedCallFields fields);
  // False when the run is not active. Throws ActiveRunError.
  bool finalize_active_llm_call(const std::string& run_id, const FinalizeCall& fields);
  // Throws ActiveRunError for a repeated record.
  bool record_active_prior_metadata(const std::string& run_id, const std::string& node_uuid,
                                    const json::Value& payload);
  bool update_active_llm_call_embeddings(const std::string& run_id, const std::string& node_uuid,
                                         std::optional<storage::Bytes> retrieval_input_embedding,
                                         std::optional<storage::Bytes> output_embedding,
                                         std::optional<std::string> embedding_model_id,
                                         std::optional<std::string> embedding_source_version);
  std::optional<bool> update_active_session_io_summary_if_current(const std::string& run_id, const std::string& kind,
                                                                  const std::string& value,
                                                                  const std::string& summary);
  std::optional<bool> set_active_session_input_summary_if_missing_or_current(const std::string& run_id,
                                                                            const std::string& session_input,
                                                                            const std::string& summary);

  // ---- Flushing ----
  void schedule_active_run_flush(const std::string& run_id);
  // Returns once the run is clean or no longer active; throws the store's failure
  // or ActiveRunStillDirty "Active run remained dirty after forced flush: {run_id}".
  void force_flush_active_run(const std::string& run_id);
  void force_flush_all_active_runs();

  // ---- Claude Code proxy registries ----
  void register_claude_proxy_client(const std::string& run_id, const std::string& client_id,
                                    const std::string& upstream_base_url, const std::optional<std::string>& stack_trace);
  std::optional<ClaudeProxyClient> get_claude_proxy_client(const std::string& run_id, const std::string& client_id);
  void clear_claude_proxy_clients(const std::string& run_id);
  void register_claude_pending_tool_use(const std::string& run_id, const std::string& tool_use_id,
                                        const json::Value& payload);
  std::optional<json::Value> pop_claude_pending_tool_use(const std::string& run_id, const std::string& tool_use_id);
  void clear_claude_pending_tool_uses(const std::string& run_id);

  // ---- Runtime ----
  std::optional<double> get_live_runtime_seconds(const std::string& run_id);
  std::optional<double> get_persisted_active_runtime_seconds(const std::string& run_id);
  std::optional<double> checkpoint_run_runtime(const std::string& run_id);

  // ---- Registry snapshot and orphan sweep ----
  std::vector<std::string> sweep_dead_runs();
  // The running runs whose runner has not connected its event stream within the
  // orphan time-out of their registration.
  std::vector<std::string> orphaned_runs();
  RunSnapshot get_run_snapshot();

  // ---- Runner event queues ----
  // Creates (or replaces) the run's queue; registration calls it.
  std::shared_ptr<RunnerEventQueue> create_runner_event_queue(const std::string& run_id);
  std::shared_ptr<RunnerEventQueue> get_runner_event_queue(const std::string& run_id);
  void remove_runner_event_queue(const std::string& run_id);
  // Sets `sse_connected` on the run's record; false when the run is unknown.
  bool mark_runner_connected(const std::string& run_id);
  // The run's registry status, or none when it is not in the registry.
  std::optional<std::string> get_run_status(const std::string& run_id);

  // ---- Soft-delete sets ----
  void add_soft_deleting_run_ids(const std::vector<std::string>& run_ids);
  void clear_soft_deleting_run_ids(const std::vector<std::string>& run_ids);
  std::set<std::string> get_soft_deleting_run_ids();
  void add_soft_deleting_annotation_run_id(const std::string& project_id, const std::string& run_id);
  void clear_soft_deleting_annotation_run_id(const std::string& project_id, const std::string& run_id);
  std::set<std::string> get_soft_deleting_annotation_run_ids(const std::string& project_id);

  // ---- Background threads ----
  // Runs `target` on a new detached thread named `name`; a failure is logged
  // "Background task {name} failed" and never raised.
  void run_in_background(std::function<void()> target, const std::string& name = "background");
  // How many threads started by run_in_background are still running.
  std::size_t running_background_threads() const { return background_running_.load(); }
  // A run deletion's store work: a background thread that shut-down waits for,
  // so that a deletion already answered is not cut short (or undone) by the exit.
  void start_run_delete_worker(std::function<void()> target);
  // Waits until no run deletion is running, at most `limit`; false when one still is.
  bool wait_for_run_delete_workers(std::chrono::milliseconds limit);

  // ---- Trace-chat generations ----
  std::int64_t begin_trace_chat_request(const std::string& run_id);
  std::optional<std::int64_t> cancel_trace_chat_request(const std::string& run_id);
  bool is_trace_chat_request_current(const std::string& run_id, std::int64_t generation);
  bool is_trace_chat_request_cancelled(const std::string& run_id, std::int64_t generation);
  void finish_trace_chat_request(const std::string& run_id, std::int64_t generation);

  // ---- Activity ----
  void touch_activity();
  // False while a UI socket is connected or a run is being recorded; otherwise
  // true once the inactivity timeout has passed since the last activity.
  bool check_inactivity();
  // The inactivity monitor's periodic step: sweeps orphaned runs on a background
  // thread (a run whose runner never connected counts as activity until it is
  // swept, and otherwise only a run list sweeps it), then `check_inactivity`.
  bool inactivity_tick();
  // How the HTTP server is told to exit cleanly; set at start-up.
  void set_shutdown_handle(std::function<void()> request_exit);
  void request_shutdown();

  // Shut-down: force-flushes every active run and stops the pools.
  void shutdown();

 private:
  struct DoneEvent;
  enum class FlushMode { background, forced };

  void submit_flush(const std::string& run_id);
  void flush_loop(const std::string& run_id, FlushMode mode);
  // The forced flush of an ending run, tried a few times; a store that keeps failing
  // is logged, and false.
  bool final_flush(const std::string& run_id);
  void release_flush(const std::string& run_id);
  bool end_active_run(const std::string& run_id, bool finish);
  // Interrupts the active runs `chosen` picks (asked under the lock); returns how many.
  std::size_t interrupt_runs_where(const std::function<bool(const std::string&, const ActiveRunState&)>& chosen);
  // The run's state while it takes changes; none once its ending closed it.
  std::shared_ptr<ActiveRunState> active_locked(const std::string& run_id);
  // The run's state until its ending drops it, closed or not: for the flushes.
  std::shared_ptr<ActiveRunState> held_locked(const std::string& run_id);

  ServerStateOptions options_;
  std::shared_ptr<spdlog::logger> logger_;
  std::recursive_mutex mutex_;

  std::map<std::string, Run> runs_;
  std::map<std::string, std::shared_ptr<ActiveRunState>> active_runs_;
  std::map<std::string, std::shared_ptr<graph::LiveRunGraph>> run_graphs_;
  std::map<std::string, std::shared_ptr<RunnerEventQueue>> runner_event_queues_;

  std::set<std::string> flush_in_flight_;
  std::map<std::string, std::shared_ptr<DoneEvent>> flush_done_events_;
  std::unique_ptr<WorkerPool> flush_pool_;
  std::unique_ptr<FlushTimer> flush_timer_;  // busy runs waiting for their next write

  std::map<std::string, std::map<std::string, ClaudeProxyClient>> claude_proxy_clients_;
  std::map<std::string, std::map<std::string, json::Value>> claude_pending_tool_uses_;

  std::set<std::string> soft_deleting_run_ids_;
  std::map<std::string, std::set<std::string>> soft_deleting_annotation_run_ids_;

  std::map<std::string, std::int64_t> trace_chat_counters_;
  std::map<std::string, std::int64_t> trace_chat_active_;
  std::set<std::pair<std::string, std::int64_t>> trace_chat_cancelled_;

  std::atomic<double> last_activity_;
  std::function<void()> request_exit_;
  std::atomic<std::size_t> background_running_{0};
  void run_delete_worker_ended();
  std::size_t run_delete_workers_running_ = 0;  // under delete_workers_mutex_
  std::mutex delete_workers_mutex_;
  std::mutex project_creation_lock_;
  std::condition_variable delete_workers_done_;
  CallLabeler labeler_;
  std::function<void(const std::string&)> run_dropped_hook_;  // under the state lock

  std::unique_ptr<PushHub> push_;
  std::unique_ptr<BackgroundJobs> jobs_;
  std::unique_ptr<DemoInstall> demo_install_;
};

}  // namespace tarnel::server

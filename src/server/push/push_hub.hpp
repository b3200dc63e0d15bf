#pragma once
// Pushes to connected user interfaces over /ws: the socket set, the messages,
// the service statuses and the debounced run-list broadcast.
//
// Only the event-loop thread writes to sockets and touches the socket set. Any
// other thread submits through schedule_*; a message submitted while the loop is
// not running is dropped. Work that reads the store (the run list, the graph of
// a finished run) runs on the hub's own worker, never on the loop.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"
#include "server/state/run_record.hpp"
#include "storage/rows.hpp"
#include "storage/run_graph.hpp"

namespace tarnel::http {
class WebSocketConnection;
}

namespace tarnel::server {

class ServerState;
class WorkerPool;

inline constexpr std::int64_t RUN_PAGE_SIZE = 50;
inline constexpr int BROADCAST_DEBOUNCE_MS = 100;

// Who is behind one UI socket. Local mode has no logins: every socket reads
// every project. With logins, project data (run lists, graphs, logs, annotation
// lists) reaches a socket only when its identity may read that project.
struct UiAudience {
  std::function<bool(const std::string& project_id)> may_read_project;  // empty: every project

  bool may_read(const std::optional<std::string>& project_id) const {
    if (!may_read_project) return true;
    return project_id && !project_id->empty() && may_read_project(*project_id);
  }
};

// Runs a task on the event loop.
using LoopPoster = std::function<void(std::function<void()>)>;
// Joins a graph with LLM call rows into the UI graph payload.
using GraphPayloadBuilder = std::function<json::Value(const storage::RunGraph&, const storage::Rows& call_rows)>;

// Reads behind the run-list broadcast and the graph of a finished run.
struct PushStoreReads {
  std::function<storage::Rows(const storage::TextList& exclude, std::int64_t limit)> runs_excluding;
  std::function<std::int64_t(const storage::TextList& exclude)> run_count_excluding;
  // The same, within one project; and the ids of every stored project.
  std::function<storage::Rows(const storage::TextList& exclude, std::int64_t limit, const std::string& project_id)>
      project_runs_excluding;
  std::function<std::int64_t(const storage::TextList& exclude, const std::string& project_id)>
      project_run_count_excluding;
  std::function<storage::TextList()> project_ids;
  std::function<storage::Rows(const std::string& run_id)> llm_call_metadata;
};
// The storage facade's reads.
PushStoreReads facade_store_reads();

class PushHub {
 public:
  PushHub(ServerState& state, PushStoreReads reads);
  ~PushHub();
  PushHub(const PushHub&) = delete;
  PushHub& operator=(const PushHub&) = delete;

  // ---- Loop ----
  // From now on messages go to `post`'s loop. Call once the loop runs.
  void attach_loop(LoopPoster post);
  // Messages are dropped from now on.
  void detach_loop();
  bool loop_running() const { return loop_running_.load(); }

  // The server's own base URL, sent to each new socket as "priors_url".
  void set_priors_url(std::string url);
  void set_graph_payload_builder(GraphPayloadBuilder builder);

  // ---- Sending ----
  // On the loop: encodes once and sends to every socket.
  void broadcast_to_all_uis(const json::Value& message);
  // On the loop: sends to the sockets that may read `project_id`.
  void broadcast_to_project_readers(const json::Value& message, const std::optional<std::string>& project_id);
  // From any thread.
  void schedule_broadcast(json::Value message);
  // From any thread: a message about one run (its log, its graph) goes only to
  // the sockets that may read the run's project.
  void schedule_run_broadcast(const std::string& run_id, json::Value message);
  void schedule_graph_update(const std::string& run_id);
  // The "graph_update" message of a run with a live graph, or none.
  std::optional<json::Value> build_graph_update(const std::string& run_id);

  // ---- Signals ----
  void notify_project_list_changed();
  void notify_user_changed();
  void notify_db_settings_changed();
  void notify_priors_changed();
  void notify_annotation_list_changed(const std::string& project_id);
  // Debounced: one run list 100 ms after the last of a burst.
  void notify_run_list_changed();

  // ---- Service statuses ----
  void set_service_status(const std::string& service, const std::string& status, const std::string& detail);
  json::Value get_service_status_snapshot();

  // ---- Run list ----
  // {"type": "run_list", "runs", "has_more"}; reads the store (never call on the loop).
  json::Value build_run_list_message();
  // The run-list row of a stored run; `run` is its registry record, if any.
  static json::Value format_run_row(const storage::Row& stored, const Run* run);

  // ---- Sockets (loop thread) ----
  // Sends the greeting and signals a run list.
  void open_socket(const std::shared_ptr<http::WebSocketConnection>& socket, UiAudience audience = {});
  void close_socket(std::uint64_t socket_id, const std::string& error, bool send_failed = false);
  std::size_t socket_count() const { return socket_count_.load(); }

  // Stops the debounce timer and the hub's worker.
  void shutdown();

 private:
  void post_to_loop(std::function<void()> task);
  // False when the task was not queued (no loop, or the worker has stopped).
  bool run_off_loop(std::function<void()> task);
  void debounce_thread();

  ServerState& state_;
  PushStoreReads reads_;
  std::mutex config_mutex_;
  LoopPoster post_;
  std::string priors_url_;
  GraphPayloadBuilder graph_payload_builder_;
  std::atomic<bool> loop_running_{false};

  struct Socket {
    std::shared_ptr<http::WebSocketConnection> connection;
    UiAudience audience;
  };
  // The run list of each socket whose audience is limited to some projects, built
  // from those projects' own runs (a page of the whole store could hold none of
  // theirs). Reads the store: off the loop.
  // What a run list is read from (defined where it is used).
  struct RunListInputs;
  RunListInputs run_list_inputs();
  json::Value build_run_list_message(const RunListInputs& inputs);
  std::map<std::uint64_t, json::Value> build_limited_run_lists(const json::Value& whole, const RunListInputs& inputs);
  void send_run_list(const json::Value& message, const std::map<std::uint64_t, json::Value>& limited = {});
  std::optional<std::string> run_project(const std::string& run_id);
  // Asks each socket's audience about these projects before a message for them
  // reaches the loop: an audience answers from its cache there instead of
  // reading the store on the I/O thread. Called off the loop.
  void resolve_project_access(const std::set<std::string>& project_ids);

  std::map<std::uint64_t, Socket> sockets_;  // loop thread only
  std::atomic<std::size_t> socket_count_{0};
  std::mutex audiences_mutex_;  // leaf lock
  std::map<std::uint64_t, UiAudience> audiences_;  // mirror of the sockets' audiences for off-loop threads
  std::map<std::string, std::pair<std::string, std::string>> service_statuses_;  // under the state lock

  std::mutex debounce_mutex_;  // leaf lock
  std::condition_variable debounce_wake_;
  std::optional<std::chrono::steady_clock::time_point> debounce_deadline_;
  bool stopping_ = false;
  std::thread debounce_thread_;
  // Runs with a graph update queued and not yet started: a burst of calls
  // builds one update per run, not one per call.
  std::mutex pending_graph_mutex_;  // leaf lock
  std::set<std::string> pending_graph_updates_;
  std::unique_ptr<WorkerPool> worker_;
};

}  // namespace tarnel::server

/*
 * Carries server events to the connected UI sockets, each message limited to the sockets that may
 * read its project. Callers on various threads hand over a JSON message; project rights are asked
 * and the store is read before the message is posted to the event loop, and the sockets are walked
 * there. sockets_ has no lock and belongs to the loop, while audiences_ mirrors the rights under a
 * mutex for other threads. Run-list changes are gathered by a debounce thread, then built on the
 * worker. Posting needs attach_loop first; after detach_loop, messages are dropped.
 */
#include "server/push/push_hub.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/utc_time.hpp"
#include "server/http/websocket.hpp"
#include "server/state/server_state.hpp"
#include "server/worker_pool.hpp"
#include "storage/database_manager.hpp"

namespace tarnel::server {
namespace {

json::Value typed_message(const char* type) {
  json::Value message = json::Value::object();
  message["type"] = type;
  return message;
}

// An absent key and a stored null look the same to the callers.
json::Value member_or_null(const storage::Row& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? json::Value(nullptr) : *it;
}

// Checks the shape only, not the ranges: an hour of 99 passes. That is enough for format_run_row,
// which replaces the character at index 10.
bool is_row_time(const std::string& text) {
  // "%Y-%m-%d %H:%M:%S"
  if (text.size() != 19) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (i == 4 || i == 7) {
      if (c != '-') return false;
    } else if (i == 10) {
      if (c != ' ') return false;
    } else if (i == 13 || i == 16) {
      if (c != ':') return false;
    } else if (!digit) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The registry's snapshot and the runs the store's pages leave out (live ones,
// and those being deleted).
struct PushHub::RunListInputs {
  // Taken once per round and used for both the whole and the limited lists, so they agree on which
  // runs are live.
  RunSnapshot snapshot;
  storage::TextList exclude;
};

// Each read asks storage::DB() when it is called, so no database handle is kept in the hub.
PushStoreReads facade_store_reads() {
  return {
      .runs_excluding = [](const storage::TextList& exclude, std::int64_t limit) {
        return storage::DB().get_runs_excluding_ids(exclude, limit);
      },
      .run_count_excluding = [](const storage::TextList& exclude) {
        return storage::DB().get_run_count_excluding_ids(exclude);
      },
      .project_runs_excluding = [](const storage::TextList& exclude, std::int64_t limit, const std::string& project_id) {
        return storage::DB().get_runs_excluding_ids(exclude, limit, 0, project_id);
      },
      .project_run_count_excluding = [](const storage::TextList& exclude, const std::string& project_id) {
        return storage::DB().get_run_count_excluding_ids(exclude, project_id);
      },
      .project_ids = [] {
        storage::TextList ids;
        for (const auto& row : storage::DB().get_all_projects()) {
          // A project row without a text id is left out of the list.
          if (auto id = storage::row_text(row, "project_id")) ids.push_back(std::move(*id));
        }
        return ids;
      },
      .llm_call_metadata = [](const std::string& run_id) {
        return storage::DB().get_llm_call_metadata_for_run(run_id);
      },
  };
}

PushHub::PushHub(ServerState& state, PushStoreReads reads)
    : state_(state),
      reads_(std::move(reads)),
      worker_(std::make_unique<WorkerPool>("tarnel-push", 1, state.logger())) {
  // Started in the body, after the initialisers have created the worker this thread submits to.
  debounce_thread_ = std::thread([this] { debounce_thread(); });
}

PushHub::~PushHub() { shutdown(); }

// The order matters: the debounce thread ends first so it submits no more builds, then the loop is
// detached so a build still running can post nothing, and the worker goes last. The flag makes a
// second call, such as the destructor's after an explicit shutdown, return at once. It must not be
// called on the debounce thread, which it joins.
void PushHub::shutdown() {
  {
    std::lock_guard lock(debounce_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  debounce_wake_.notify_all();
  if (debounce_thread_.joinable()) debounce_thread_.join();
  detach_loop();
  // Queued pushes can no longer reach a socket: drop them rather than build
  // them one by one before the process may exit.
  worker_->discard_queued();
  worker_->shutdown(true);
}

// ---- Loop ----

void PushHub::attach_loop(LoopPoster post) {
  {
    // The poster is stored before the flag is raised, so a thread that sees the flag set finds a
    // poster to use.
    std::lock_guard lock(config_mutex_);
    post_ = std::move(post);
  }
  loop_running_.store(true);
}

void PushHub::detach_loop() {
  // The flag turns new posts away; taking the lock then waits for a post already in progress.
  loop_running_.store(false);
  std::lock_guard lock(config_mutex_);
  post_ = nullptr;
}

void PushHub::post_to_loop(std::function<void()> task) {
  if (!loop_running_.load()) return;
  // Posted under the lock: once detach_loop returns, nothing reaches the old loop.
  std::lock_guard lock(config_mutex_);
  // post_ may have been cleared between the flag check and the lock. It is called with
  // config_mutex_ held, so it must queue the task and not run it here: a task that took the same
  // mutex would block on itself.
  if (post_) post_(std::move(task));
}

// False means the task will not run, so a caller that noted it as pending must undo that note.
bool PushHub::run_off_loop(std::function<void()> task) {
  if (!loop_running_.load()) return false;
  return worker_->submit(std::move(task));
}

void PushHub::set_priors_url(std::string url) {
  std::lock_guard lock(config_mutex_);
  priors_url_ = std::move(url);
}

void PushHub::set_graph_payload_builder(GraphPayloadBuilder builder) {
  std::lock_guard lock(config_mutex_);
  graph_payload_builder_ = std::move(builder);
}

// ---- Sending ----

void PushHub::broadcast_to_all_uis(const json::Value& message) {
  // Serialised once and shared by pointer, so the number of sockets does not multiply the text.
  auto text = std::make_shared<const std::string>(json::dumps(message, json::form_compact_unicode()));
  for (const auto& [id, socket] : sockets_) socket.connection->send_text(text);
}

void PushHub::broadcast_to_project_readers(const json::Value& message, const std::optional<std::string>& project_id) {
  // Built for the first socket that may read the project; when none may, nothing is serialised.
  std::shared_ptr<const std::string> text;
  for (const auto& [id, socket] : sockets_) {
    if (!socket.audience.may_read(project_id)) continue;
    if (!text) text = std::make_shared<const std::string>(json::dumps(message, json::form_compact_unicode()));
    socket.connection->send_text(text);
  }
}

// Chooses the route by type first and by "run_id" second. Run lists are cut per socket, annotation
// changes go to the readers of their project, other messages with a text run_id go to the readers
// of the run's project, and the rest go to every UI.
void PushHub::schedule_broadcast(json::Value message) {
  const auto type = message.value("type", std::string());
  if (type == "run_list") {
    post_to_loop([this, message = std::move(message)] { send_run_list(message); });
  } else if (type == "annotation_list_changed") {
    const std::optional<std::string> project =
        message["project_id"].is_string() ? std::optional(message["project_id"].get<std::string>()) : std::nullopt;
    // The rights are asked on the calling thread, before the loop asks the same question for each
    // socket.
    if (project && !project->empty()) resolve_project_access({*project});
    post_to_loop([this, message = std::move(message), project] { broadcast_to_project_readers(message, project); });
  } else if (message.contains("run_id") && message["run_id"].is_string()) {
    // Copied out first, because the message is moved in the next call.
    const std::string run_id = message["run_id"].get<std::string>();
    schedule_run_broadcast(run_id, std::move(message));
  } else {
    post_to_loop([this, message = std::move(message)] { broadcast_to_all_uis(message); });
  }
}

std::optional<std::string> PushHub::run_project(const std::string& run_id) {
  auto lock = state_.lock();
  // A live run's project comes before the one in the registry. An unknown run gives nullopt, which
  // the audience check then receives as it is.
  if (const auto active = state_.get_active_run(run_id)) return active->project_id;
  const auto it = state_.runs().find(run_id);
  if (it != state_.runs().end()) return it->second.project_id;
  return std::nullopt;
}

void PushHub::resolve_project_access(const std::set<std::string>& project_ids) {
  if (project_ids.empty()) return;
  // Copied out so that may_read runs without audiences_mutex_, which opening and closing a socket
  // also need. An audience without a may_read_project function is not limited and has nothing to
  // resolve.
  std::vector<UiAudience> audiences;
  {
    std::lock_guard lock(audiences_mutex_);
    for (const auto& [id, audience] : audiences_) {
      if (audience.may_read_project) audiences.push_back(audience);
    }
  }
  for (const auto& audience : audiences) {
    // The answer is dropped; the call is made only to have the question asked before the loop
    // needs it.
    for (const auto& project_id : project_ids) audience.may_read(project_id);
  }
}

void PushHub::schedule_run_broadcast(const std::string& run_id, json::Value message) {
  // Looked up now and sent along with the message, so the loop need not take the state lock.
  std::optional<std::string> project = run_project(run_id);
  if (project && !project->empty()) resolve_project_access({*project});
  post_to_loop([this, message = std::move(message), project = std::move(project)] {
    broadcast_to_project_readers(message, project);
  });
}

// Each socket sees the rows of the projects it may read; `has_more` counts the
// whole store, as the list is paged for the server.
void PushHub::send_run_list(const json::Value& message, const std::map<std::uint64_t, json::Value>& limited) {
  // There are three cases per socket: a list prepared for it in `limited`, the whole message when
  // its audience is not limited, and otherwise the message with unreadable rows taken out. The
  // whole text is built once, on first use.
  std::shared_ptr<const std::string> whole;
  for (const auto& [id, socket] : sockets_) {
    if (const auto own = limited.find(id); own != limited.end()) {
      socket.connection->send_text(std::make_shared<const std::string>(json::dumps(own->second, json::form_compact_unicode())));
      continue;
    }
    if (!socket.audience.may_read_project) {
      if (!whole) whole = std::make_shared<const std::string>(json::dumps(message, json::form_compact_unicode()));
      socket.connection->send_text(whole);
      continue;
    }
    // Built member by member: copying the message first would copy every row
    // only to replace them.
    json::Value filtered = json::Value::object();
    for (const auto& [key, value] : message.items()) {
      if (key != "runs") {
        filtered[key] = value;
        continue;
      }
      json::Value rows = json::Value::array();
      for (const auto& row : value) {
        if (socket.audience.may_read(storage::row_text(row, "project_id"))) rows.push_back(row);
      }
      filtered[key] = std::move(rows);
    }
    socket.connection->send_text(std::make_shared<const std::string>(json::dumps(filtered, json::form_compact_unicode())));
  }
}

void PushHub::schedule_graph_update(const std::string& run_id) {
  // Building the payload may read the store (a run that ended): off the loop.
  // Each message carries the whole graph, so none is built while no UI is
  // connected (a UI reads the graph when it opens a run).
  if (!loop_running_.load() || socket_count() == 0) return;
  {
    std::lock_guard lock(pending_graph_mutex_);
    // A burst of changes to one run, say ten before the worker gets to it, leads to one build that
    // reads the latest graph.
    if (!pending_graph_updates_.insert(run_id).second) return;  // the queued one will read this change
  }
  const bool queued = run_off_loop([this, run_id] {
    {
      // Taken off before the build: a change landing meanwhile queues another.
      std::lock_guard lock(pending_graph_mutex_);
      pending_graph_updates_.erase(run_id);
    }
    // Runs on the worker. The message has a run_id, so it is routed to the readers of the run's
    // project; an empty result sends nothing.
    if (auto message = build_graph_update(run_id)) schedule_broadcast(std::move(*message));
  });
  // The task was refused, so its mark is taken back. Left in the set, it would make every later
  // change to this run look already queued.
  if (!queued) {
    std::lock_guard lock(pending_graph_mutex_);
    pending_graph_updates_.erase(run_id);
  }
}

std::optional<json::Value> PushHub::build_graph_update(const std::string& run_id) {
  GraphPayloadBuilder builder;
  {
    // Copied so the builder runs without config_mutex_, which posting to the loop also needs.
    std::lock_guard lock(config_mutex_);
    builder = graph_payload_builder_;
  }
  if (!builder) return std::nullopt;  // no graph payload in this build yet
  storage::RunGraph graph;
  std::optional<std::vector<json::Value>> active_rows;
  {
    auto lock = state_.lock();
    const auto it = state_.run_graphs().find(run_id);
    if (it == state_.run_graphs().end() || !it->second) return std::nullopt;
    // The graph is copied under the state lock, so the store read and the build below can run
    // without holding it.
    graph = it->second->topology();
    active_rows = state_.get_active_llm_call_metadata_rows(run_id);
  }
  // Without rows from the live run, the metadata comes from the store.
  storage::Rows rows = active_rows ? std::move(*active_rows) : reads_.llm_call_metadata(run_id);
  json::Value message = typed_message("graph_update");
  message["run_id"] = run_id;
  message["session_id"] = run_id;
  message["payload"] = builder(graph, rows);
  const auto runtime = state_.get_live_runtime_seconds(run_id);
  message["active_runtime_seconds"] = runtime ? json::Value(*runtime) : json::Value(nullptr);
  return message;
}

// ---- Signals ----

void PushHub::notify_project_list_changed() { schedule_broadcast(typed_message("project_list_changed")); }
void PushHub::notify_user_changed() { schedule_broadcast(typed_message("user_changed")); }
void PushHub::notify_db_settings_changed() { schedule_broadcast(typed_message("db_settings_changed")); }
void PushHub::notify_priors_changed() { schedule_broadcast(typed_message("priors_refresh")); }

void PushHub::notify_annotation_list_changed(const std::string& project_id) {
  json::Value message = typed_message("annotation_list_changed");
  // schedule_broadcast reads this key to limit the message to the project's readers.
  message["project_id"] = project_id;
  schedule_broadcast(std::move(message));
}

void PushHub::notify_run_list_changed() {
  {
    std::lock_guard lock(debounce_mutex_);
    // Each call moves the deadline a full delay D ahead, so changes at 0 and D/2 give one list at
    // 1.5 D. A steady flow with gaps shorter than D keeps postponing it.
    debounce_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(BROADCAST_DEBOUNCE_MS);
  }
  debounce_wake_.notify_all();
}

void PushHub::debounce_thread() {
  // Linux allows 15 characters and a terminator for a thread name; this one has exactly 15.
  pthread_setname_np(pthread_self(), "tarnel-debounce");
  std::unique_lock lock(debounce_mutex_);
  while (!stopping_) {
    // Nothing is due, so the thread sleeps until notified. Going back to the loop head rechecks
    // stopping_ and covers spurious wake-ups.
    if (!debounce_deadline_) {
      debounce_wake_.wait(lock);
      continue;
    }
    const auto deadline = *debounce_deadline_;
    if (debounce_wake_.wait_until(lock, deadline) != std::cv_status::timeout) continue;  // re-armed or stopping
    // A timeout can be reported although a new change moved the deadline before the mutex was
    // taken back, so the value is compared as well.
    if (!debounce_deadline_ || *debounce_deadline_ != deadline) continue;
    // Cleared before the build, so a change that lands while the list is being built arms another
    // round.
    debounce_deadline_.reset();
    // Released while submitting, so threads that report changes are not held up by the worker's
    // queue.
    lock.unlock();
    run_off_loop([this] {
      // A failed build is logged and this round's list is dropped; the next change arms a new one.
      try {
        // One set of inputs serves both builds below, so a run that ends between them is treated
        // alike in each.
        const RunListInputs inputs = run_list_inputs();
        json::Value message = build_run_list_message(inputs);
        std::set<std::string> projects;
        for (const auto& row : message["runs"]) {
          if (auto project = storage::row_text(row, "project_id"); project && !project->empty()) {
            projects.insert(std::move(*project));
          }
        }
        resolve_project_access(projects);
        // A socket opened after the lists were built gets the whole list filtered.
        auto limited = build_limited_run_lists(message, inputs);
        post_to_loop([this, message = std::move(message), limited = std::move(limited)] {
          send_run_list(message, limited);
        });
      } catch (const std::exception& e) {
        if (state_.logger()) state_.logger()->warn("Error building run list for UIs: {}", e.what());
      }
    });
    lock.lock();
  }
}

// ---- Service statuses ----

void PushHub::set_service_status(const std::string& service, const std::string& status, const std::string& detail) {
  {
    // service_statuses_ is guarded by the state's lock, not by a mutex of the hub. An unchanged
    // pair of status and detail returns without a message, and a change is broadcast after the
    // lock is released.
    auto lock = state_.lock();
    auto& stored = service_statuses_[service];
    if (stored == std::pair(status, detail)) return;
    stored = {status, detail};
  }
  json::Value message = typed_message("service_status");
  message["service"] = service;
  message["status"] = status;
  message["detail"] = detail;
  schedule_broadcast(std::move(message));
}

json::Value PushHub::get_service_status_snapshot() {
  auto lock = state_.lock();
  json::Value snapshot = json::Value::object();
  for (const auto& [service, entry] : service_statuses_) {
    snapshot[service] = {{"status", entry.first}, {"detail", entry.second}};
  }
  return snapshot;
}

// ---- Run list ----

json::Value PushHub::format_run_row(const storage::Row& stored, const Run* run) {
  json::Value row = json::Value::object();
  const json::Value run_id = member_or_null(stored, "run_id");
  row["run_id"] = run_id;
  row["session_id"] = run_id;
  // A run the registry does not know is taken as finished, as only the store has it.
  row["status"] = run ? run->status : std::string(kRunFinished);
  json::Value timestamp = member_or_null(stored, "timestamp");
  if (timestamp.is_string() && is_row_time(timestamp.get<std::string>())) {
    std::string text = timestamp.get<std::string>();
    // "YYYY-MM-DD HH:MM:SS" becomes "YYYY-MM-DDTHH:MM:SS"; null and text of another shape pass
    // unchanged.
    text[10] = 'T';
    timestamp = text;
  }
  row["timestamp"] = timestamp;
  row["runtime_seconds"] = member_or_null(stored, "runtime_seconds");
  row["active_runtime_seconds"] = member_or_null(stored, "active_runtime_seconds");
  row["code_version"] = member_or_null(stored, "code_version");
  row["name"] = member_or_null(stored, "name");
  row["run_name"] = member_or_null(stored, "name");
  row["custom_metrics"] = member_or_null(stored, "custom_metrics");
  row["thumb_label"] = member_or_null(stored, "thumb_label");
  for (const char* key : {"session_input", "session_input_summary", "session_output", "session_output_summary"}) {
    row[key] = member_or_null(stored, key);
  }
  const auto tags = stored.find("tags");
  // Missing and null tags both become an empty array, so a reader need not handle null.
  row["tags"] = tags != stored.end() && !tags->is_null() ? *tags : json::Value::array();
  json::Value project = member_or_null(stored, "project_id");
  // The stored project wins; the registry's fills in only when the store has none.
  if (project.is_null() && run && run->project_id) project = *run->project_id;
  row["project_id"] = project;
  return row;
}

namespace {

// The live rows given, then the stored page with the registry's view of each run.
json::Value run_list_message(json::Value runs, const storage::Rows& stored, const RunSnapshot& snapshot,
                             std::int64_t total) {
  for (const auto& row : stored) {
    const auto id = storage::row_text(row, "run_id");
    // A row without a text id gets the end iterator and is formatted as a run unknown to the
    // registry.
    const auto run = id ? snapshot.runs.find(*id) : snapshot.runs.end();
    runs.push_back(PushHub::format_run_row(row, run == snapshot.runs.end() ? nullptr : &run->second));
  }
  json::Value message = typed_message("run_list");
  message["runs"] = std::move(runs);
  // The total counts stored runs without the excluded ones, so live rows do not affect it. A total
  // equal to the page size gives false, one more gives true.
  message["has_more"] = total > RUN_PAGE_SIZE;
  return message;
}

}  // namespace

PushHub::RunListInputs PushHub::run_list_inputs() {
  RunListInputs inputs{.snapshot = state_.get_run_snapshot()};
  // Live runs are added from the registry's own rows, so leaving them out of the store's page
  // keeps a run from appearing twice.
  inputs.exclude = inputs.snapshot.running_run_ids;
  for (const auto& run_id : state_.get_soft_deleting_run_ids()) inputs.exclude.push_back(run_id);
  return inputs;
}

json::Value PushHub::build_run_list_message() { return build_run_list_message(run_list_inputs()); }

json::Value PushHub::build_run_list_message(const RunListInputs& inputs) {
  storage::Rows stored = reads_.runs_excluding(inputs.exclude, RUN_PAGE_SIZE);
  const std::int64_t total = reads_.run_count_excluding(inputs.exclude);
  return run_list_message(state_.get_active_run_rows(inputs.snapshot.running_run_ids), stored, inputs.snapshot, total);
}

std::map<std::uint64_t, json::Value> PushHub::build_limited_run_lists(const json::Value& whole,
                                                                       const RunListInputs& inputs) {
  // Builds a full page for each limited socket instead of filtering the whole one. If the newest
  // page held only runs of unreadable projects, filtering would leave no stored rows even though
  // older readable ones exist.
  std::map<std::uint64_t, UiAudience> limited_audiences;
  {
    std::lock_guard lock(audiences_mutex_);
    for (const auto& [id, audience] : audiences_) {
      if (audience.may_read_project) limited_audiences.emplace(id, audience);
    }
  }
  std::map<std::uint64_t, json::Value> lists;
  // Without these reads the map stays empty, and send_run_list falls back to filtering the whole
  // message.
  if (limited_audiences.empty() || !reads_.project_ids || !reads_.project_runs_excluding) return lists;

  const storage::TextList all_projects = reads_.project_ids();
  // Sockets that may read the same projects share one list.
  std::map<std::vector<std::string>, json::Value> by_projects;
  for (const auto& [id, audience] : limited_audiences) {
    // Filled in the order of all_projects, so equal sets of projects give equal keys in
    // by_projects.
    std::vector<std::string> readable;
    for (const auto& project_id : all_projects) {
      if (audience.may_read(project_id)) readable.push_back(project_id);
    }
    auto built = by_projects.find(readable);
    if (built == by_projects.end()) {
      storage::Rows stored;
      std::int64_t total = 0;
      for (const auto& project_id : readable) {
        // A full page per project is enough: a run among the newest page overall is also among the
        // newest page of its own project. The merged rows are then sorted and cut to one page.
        for (auto& row : reads_.project_runs_excluding(inputs.exclude, RUN_PAGE_SIZE, project_id)) {
          stored.push_back(std::move(row));
        }
        // Summed over the readable projects only, so 3 and 4 runs give 7, and has_more tells this
        // audience nothing about other projects.
        total += reads_.project_run_count_excluding(inputs.exclude, project_id);
      }
      // Newest first across the projects, as the store orders one project's runs.
      std::stable_sort(stored.begin(), stored.end(), [](const storage::Row& a, const storage::Row& b) {
        // Timestamps of this fixed-width form sort as text in time order. A row without one
        // compares as empty and ends up last; equal times keep the order of the projects.
        return storage::row_text(a, "timestamp").value_or("") > storage::row_text(b, "timestamp").value_or("");
      });
      if (stored.size() > static_cast<std::size_t>(RUN_PAGE_SIZE)) stored.resize(RUN_PAGE_SIZE);
      json::Value runs = json::Value::array();
      for (const auto& row : whole["runs"]) {
        // The live rows lead the list, as in the whole one.
        if (row.value("status", std::string()) == kRunRunning && audience.may_read(storage::row_text(row, "project_id"))) {
          runs.push_back(row);
        }
      }
      built = by_projects.emplace(std::move(readable), run_list_message(std::move(runs), stored, inputs.snapshot, total))
                  .first;
    }
    lists.emplace(id, built->second);
  }
  return lists;
}

// ---- Sockets ----

void PushHub::open_socket(const std::shared_ptr<http::WebSocketConnection>& socket, UiAudience audience) {
  {
    std::lock_guard lock(audiences_mutex_);
    // The audience is kept twice: here under the mutex for the worker and other threads, and in
    // sockets_ for the loop, which reads it without locking.
    audiences_[socket->id()] = audience;
  }
  sockets_[socket->id()] = {socket, std::move(audience)};
  // The separate count lets other threads see whether a UI is connected without touching sockets_.
  socket_count_.store(sockets_.size());
  std::string priors_url;
  {
    std::lock_guard lock(config_mutex_);
    priors_url = priors_url_;
  }
  json::Value greeting = typed_message("run_id");
  // The greeting names no run; it goes out first, followed by the service statuses known so far.
  greeting["run_id"] = nullptr;
  greeting["priors_url"] = priors_url;
  socket->send_text(std::make_shared<const std::string>(json::dumps(greeting, json::form_compact_unicode())));
  const json::Value statuses = get_service_status_snapshot();
  for (const auto& [service, entry] : statuses.items()) {
    json::Value message = typed_message("service_status");
    message["service"] = service;
    message["status"] = entry["status"];
    message["detail"] = entry["detail"];
    socket->send_text(std::make_shared<const std::string>(json::dumps(message, json::form_compact_unicode())));
  }
  // The new socket gets its run list through the debounce like the others, so several UIs opening
  // together share one round. That round sends to all sockets, not just to this one.
  notify_run_list_changed();
}

void PushHub::close_socket(std::uint64_t socket_id, const std::string& error, bool send_failed) {
  // An empty error is an ordinary close and logs nothing; send_failed only selects the wording.
  if (!error.empty() && state_.logger()) {
    if (send_failed) {
      state_.logger()->warn("Error broadcasting to UI: {}", error);
    } else {
      state_.logger()->warn("UI WebSocket error: {}", error);
    }
  }
  {
    std::lock_guard lock(audiences_mutex_);
    audiences_.erase(socket_id);
  }
  // Must run on the loop and not from inside a walk over sockets_, since erasing invalidates the
  // entry being visited. An unknown id changes nothing.
  sockets_.erase(socket_id);
  socket_count_.store(sockets_.size());
}

}  // namespace tarnel::server

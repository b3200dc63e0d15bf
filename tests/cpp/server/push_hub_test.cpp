/*
 * Drives the push hub of a server state through fake sockets and a one-thread pool that stands in
 * for the event loop. Signals raised on the test thread are posted to that loop, which sends JSON
 * to the open sockets; run lists are debounced and graph updates are built on a worker. A test
 * therefore attaches the loop, opens sockets, raises signals, and waits for the loop to drain
 * before it reads what arrived. Stored runs come from callbacks whose row count the tests set.
 */
#include "server/push/push_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "server/http/websocket.hpp"
#include "server/state/server_state.hpp"
#include "server/worker_pool.hpp"

namespace tarnel::server {
namespace {

using namespace std::chrono_literals;
using json::Value;

class FakeSocket : public http::WebSocketConnection {
 public:
  explicit FakeSocket(std::uint64_t id) : id_(id) {}
  // Runs on the loop thread while the test thread may be reading, hence the lock here and in the
  // readers. Parsing on arrival lets tests compare values instead of text.
  void send_text(std::shared_ptr<const std::string> text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(Value::parse(*text));
  }
  void close(int code) override { closed_with_ = code; }
  std::uint64_t id() const override { return id_; }

  std::vector<Value> of_type(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::vector<Value> out;
    for (const auto& message : messages_) {
      if (message["type"] == type) out.push_back(message);
    }
    return out;
  }
  std::vector<Value> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<Value> messages_;
  std::uint64_t id_;
  int closed_with_ = 0;
};

// The timestamp has a space between date and time on purpose: the run list is expected to turn it
// into the "T" form.
Value stored_run(int i) {
  return Value{{"run_id", "stored-" + std::to_string(i)}, {"timestamp", "2024-05-01 10:00:00"}, {"name", "n"}};
}

class PushHubTest : public ::testing::Test {
 protected:
  PushHubTest()
      : state_(ServerStateOptions{
            .write_snapshot = [](const storage::ActiveRunSnapshot&) {},
            .push_store_reads = std::make_shared<PushStoreReads>(PushStoreReads{
                .runs_excluding =
                    [this](const storage::TextList& exclude, std::int64_t limit) {
                      {
                        // The hub may call this from another thread than the test's, so the
                        // exclusion list is kept under the lock for a later check.
                        std::lock_guard lock(mutex_);
                        last_exclude_ = exclude;
                      }
                      storage::Rows rows;
                      // Honours the limit as a database query would: with 51 stored runs and a
                      // limit of 50, 50 rows come back.
                      for (int i = 0; i < std::min<std::int64_t>(stored_count_, limit); ++i) rows.push_back(stored_run(i));
                      return rows;
                    },
                .run_count_excluding = [this](const storage::TextList&) { return std::int64_t{stored_count_}; },
                .llm_call_metadata = [](const std::string&) { return storage::Rows{}; }}),
        }) {}

  // Detaching comes first, so that the hub posts nothing more to the loop while the pool shuts
  // down.
  ~PushHubTest() override {
    state_.push().detach_loop();
    loop_.shutdown(true);
  }

  void attach() {
    state_.push().attach_loop([this](std::function<void()> task) { loop_.submit(std::move(task)); });
  }

  std::shared_ptr<FakeSocket> open(std::uint64_t id, UiAudience audience = {}) {
    auto socket = std::make_shared<FakeSocket>(id);
    on_loop([&] { state_.push().open_socket(socket, audience); });
    return socket;
  }

  // Runs a task on the loop thread and blocks until it has finished, which is why capturing locals
  // by reference works. An empty task serves as a barrier for work queued earlier. Calling this
  // from the loop thread itself would deadlock, as the pool has a single worker.
  void on_loop(std::function<void()> task) {
    std::promise<void> done;
    loop_.submit([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Lets the debounce window pass and the loop drain.
  void settle() {
    // The sleep must precede the barrier: a debounced run list that is not yet due has no task in
    // the queue for the barrier to wait on.
    std::this_thread::sleep_for(300ms);
    on_loop([] {});
  }

  // These members are declared before state_ because its callbacks use them. They are constructed
  // earlier and destroyed later than the state, and so is the loop.
  std::mutex mutex_;
  storage::TextList last_exclude_;
  std::atomic<int> stored_count_{0};
  WorkerPool loop_{"test-loop", 1};
  ServerState state_;
};

TEST_F(PushHubTest, NewSocketGetsGreetingStatusesAndOneRunList) {
  // Both values are set before a loop or socket exists. They are kept as state and replayed to the
  // socket when it opens, unlike broadcasts, which are lost at this stage.
  state_.push().set_priors_url("http://127.0.0.1:5959");
  state_.push().set_service_status("inference", "disabled", "off");
  attach();
  auto socket = open(1);
  settle();
  const auto messages = socket->messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0].dump(), R"({"type":"run_id","run_id":null,"priors_url":"http://127.0.0.1:5959"})");
  EXPECT_EQ(messages[1].dump(), R"({"type":"service_status","service":"inference","status":"disabled","detail":"off"})");
  EXPECT_EQ(socket->of_type("run_list").size(), 1u);
}

TEST_F(PushHubTest, ABurstOfSignalsGivesOneRunListPerSocket) {
  attach();
  auto a = open(1), b = open(2);
  settle();
  // Opening a socket already sends a run list, so the burst is measured against this baseline.
  const auto before = a->of_type("run_list").size();
  for (int i = 0; i < 10; ++i) {
    state_.push().notify_run_list_changed();
    // Ten signals 5 ms apart span roughly 50 ms, and they are expected to collapse into a single
    // list for both sockets.
    std::this_thread::sleep_for(5ms);
  }
  settle();
  EXPECT_EQ(a->of_type("run_list").size(), before + 1);
  EXPECT_EQ(b->of_type("run_list").size(), before + 1);
}

TEST_F(PushHubTest, MessagesBeforeTheLoopRunsAreDropped) {
  state_.push().schedule_broadcast(Value{{"type", "user_changed"}});
  state_.push().notify_run_list_changed();
  attach();
  auto socket = open(1);
  settle();
  EXPECT_TRUE(socket->of_type("user_changed").empty());
  state_.push().detach_loop();
  // After the detach there is no loop to post to, so this signal is dropped just like the two
  // raised before the attach.
  state_.push().notify_priors_changed();
  on_loop([] {});
  EXPECT_TRUE(socket->of_type("priors_refresh").empty());
}

TEST_F(PushHubTest, SameServiceStatusIsSentOnce) {
  attach();
  auto socket = open(1);
  state_.push().set_service_status("inference", "ready", "");
  state_.push().set_service_status("inference", "ready", "");
  // A new status and detail are sent again. Of the three calls the second repeats the first, which
  // leaves two messages.
  state_.push().set_service_status("inference", "failed", "boom");
  on_loop([] {});
  EXPECT_EQ(socket->of_type("service_status").size(), 2u);
}

TEST_F(PushHubTest, RunListPagesStoredRunsAndLeavesOutRunningAndDeletedOnes) {
  state_.start_run_attempt({.run_id = "live", .project_id = "p"});
  state_.add_soft_deleting_run_ids({"deleting"});
  // A page takes up to 50 stored runs, and the live run comes on top, so both counts give 51 rows.
  // With 51 stored runs one is left over, and has_more becomes true.
  for (int count : {50, 51}) {
    stored_count_ = count;
    const Value message = state_.push().build_run_list_message();
    EXPECT_EQ(message["has_more"], count > 50);
    ASSERT_EQ(message["runs"].size(), 51u);
    EXPECT_EQ(message["runs"][0]["run_id"], "live");
    EXPECT_EQ(message["runs"][0]["status"], "running");
    EXPECT_EQ(message["runs"][1]["timestamp"], "2024-05-01T10:00:00");
    EXPECT_EQ(message["runs"][1]["status"], "finished");
  }
  std::lock_guard lock(mutex_);
  // The store is asked to leave out the running run as well, since it is listed from memory and
  // would otherwise appear twice.
  EXPECT_EQ(last_exclude_, (storage::TextList{"live", "deleting"}));
}

TEST_F(PushHubTest, GraphUpdateNeedsALiveGraph) {
  state_.push().set_graph_payload_builder([](const storage::RunGraph& graph, const storage::Rows& rows) {
    return Value{{"nodes", graph.nodes.size()}, {"rows", rows.size()}};
  });
  EXPECT_FALSE(state_.push().build_graph_update("unknown"));
  state_.start_run_attempt({.run_id = "r"});
  // The run exists from start_run_attempt on; the node is added so that the payload has something
  // to count.
  state_.get_active_run("r")->change_graph([](graph::LiveRunGraph& graph) { graph.add_node({.uuid = "n1"}, {}); });
  const auto message = state_.push().build_graph_update("r");
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["payload"]["nodes"], 1);
  EXPECT_EQ((*message)["session_id"], "r");
}

TEST_F(PushHubTest, ABurstOfGraphChangesBuildsFewUpdatesAndShutdownDropsTheQueue) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> builds{0};
  state_.push().set_graph_payload_builder([&](const storage::RunGraph& graph, const storage::Rows&) {
    // The counter rises before the wait, so the test can see that the first build has begun while
    // it is still held at the gate. Later builds pass straight through.
    if (builds++ == 0) gate.wait();  // the first build holds the worker while the burst arrives
    return Value{{"nodes", graph.nodes.size()}};
  });
  attach();
  for (const char* run : {"r", "s"}) state_.start_run_attempt({.run_id = run});
  state_.push().schedule_graph_update("r");  // no UI connected: nothing to build
  settle();
  EXPECT_EQ(builds.load(), 0);
  auto socket = open(1);
  state_.push().schedule_graph_update("r");
  while (builds.load() == 0) std::this_thread::sleep_for(1ms);
  // While the r build is held, 200 requests arrive for two runs. They shrink to one pending update
  // for r and one for s.
  for (int i = 0; i < 100; ++i) {
    state_.push().schedule_graph_update("r");
    state_.push().schedule_graph_update("s");
  }
  release.set_value();
  settle();
  // The held build, then one more for each run: the last change is always sent.
  EXPECT_EQ(builds.load(), 3);
  EXPECT_EQ(socket->of_type("graph_update").size(), 3u);

  // Updates still queued when the hub stops are dropped, not built.
  std::promise<void> release_again;
  // Replacing the gate is possible here because settle has let the earlier builds finish. The gate
  // and the counter must both be reset before the next schedule call, so that its build counts as
  // the first and waits.
  gate = release_again.get_future().share();
  builds = 0;
  state_.push().schedule_graph_update("r");
  while (builds.load() == 0) std::this_thread::sleep_for(1ms);
  // This update has to queue behind the held r build; it is the one that must never be built.
  state_.push().schedule_graph_update("s");
  // The shutdown needs its own thread because the gate is opened while it is in progress. The 50
  // ms pause gives it time to start before the held build is let go.
  std::thread stopper([&] { state_.push().shutdown(); });
  std::this_thread::sleep_for(50ms);
  release_again.set_value();
  stopper.join();
  EXPECT_EQ(builds.load(), 1);
}

TEST_F(PushHubTest, SignedInSocketsSeeOnlyTheProjectsTheyMayRead) {
  attach();
  auto everything = open(1);
  // The predicate decides by project id which messages reach this socket. The default audience
  // used for the first socket sees all projects.
  auto reader_of_p = open(2, UiAudience{[](const std::string& project) { return project == "p"; }});
  state_.start_run_attempt({.run_id = "in-p", .project_id = "p"});
  state_.start_run_attempt({.run_id = "in-q", .project_id = "q"});
  state_.push().notify_annotation_list_changed("q");
  state_.push().notify_project_list_changed();
  stored_count_ = 2;  // stored rows carry no project: readers of one project do not see them
  state_.push().notify_run_list_changed();
  settle();

  auto run_ids = [](const Value& run_list) {
    std::set<std::string> ids;
    for (const auto& row : run_list["runs"]) ids.insert(row["run_id"].get<std::string>());
    return ids;
  };
  // The last run list is compared because earlier ones, such as the one sent on opening, may
  // predate the new runs.
  EXPECT_EQ(run_ids(everything->of_type("run_list").back()),
            (std::set<std::string>{"in-p", "in-q", "stored-0", "stored-1"}));
  EXPECT_EQ(run_ids(reader_of_p->of_type("run_list").back()), std::set<std::string>{"in-p"});
  ASSERT_EQ(reader_of_p->of_type("run_log_update").size(), 1u);
  EXPECT_EQ(reader_of_p->of_type("run_log_update")[0]["run_id"], "in-p");
  EXPECT_EQ(everything->of_type("run_log_update").size(), 2u);
  EXPECT_TRUE(reader_of_p->of_type("annotation_list_changed").empty());
  // A project list change names no project, so it reaches the restricted reader too, while the
  // annotation change for q does not.
  EXPECT_EQ(reader_of_p->of_type("project_list_changed").size(), 1u);
}

TEST(FormatRunRow, StoredRowsTakeTheRegistryStatusAndProject) {
  server::Run run{.run_id = "r", .project_id = "from-registry", .status = "running"};
  // The stored row lacks a status and a project, so both come from the registry run. A timestamp
  // that already has a "T" and an offset passes through unchanged.
  const Value row = PushHub::format_run_row(Value{{"run_id", "r"}, {"timestamp", "2024-05-01T10:00:00+00:00"}}, &run);
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["timestamp"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(row["project_id"], "from-registry");
  EXPECT_EQ(row["tags"], Value::array());
  // A row has the full set of 17 keys even when the stored row supplies just two.
  EXPECT_EQ(row.size(), 17u);
}

}  // namespace
}  // namespace tarnel::server

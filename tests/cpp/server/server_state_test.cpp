/*
 * Drives ServerState against an in-memory store to check when run changes are written, how runs
 * end, and what lookups and small registries answer. In most of the write tests a change goes into
 * ServerState, comes out through its write_snapshot callback into RecordingStore, and is checked
 * in the list of recorded snapshots. The store can hold, slow down or fail a write, which lets a
 * test place another change or a run's ending in the middle of one. Threads are lined up through
 * the store's condition variable or by spinning on an atomic, and sleeps are used where a timeout
 * must pass or nothing should happen. The closing tests cover trace chat requests, inactivity and
 * the embedding cadence, and look at no recorded snapshots.
 */
#include "server/state/server_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "server/push/push_hub.hpp"
#include "server/push/runner_event_queue.hpp"
#include "server/state/background_jobs.hpp"

namespace tarnel::server {
namespace {

using namespace std::chrono_literals;

// A store that records every snapshot it is given and can hold a write open.
class RecordingStore {
 public:
  // Counts itself as in progress, waits while the store is held, then either records the snapshot
  // or throws. The sleep comes before the lock, so a slow write does not block other writes or
  // readers of the store.
  void write(const storage::ActiveRunSnapshot& snapshot) {
    if (const auto time = write_time_.load(); time.count() > 0) std::this_thread::sleep_for(time);  // as a real store
    std::unique_lock lock(mutex_);
    ++writes_in_progress_;
    // Wakes wait_for_write, which must see the write while it is still held below.
    changed_.notify_all();
    // Waiting gives up the mutex, so hold, release and written still work while a write is stuck
    // here.
    changed_.wait(lock, [&] { return !hold_; });
    --writes_in_progress_;
    // Looked at after the hold, so set_failing can still decide the fate of a write that is being
    // held. A failed write leaves nothing in written_.
    if (failing_) {
      ++failed_writes_;
      changed_.notify_all();
      throw std::runtime_error("store is down");
    }
    written_.push_back(snapshot);
    changed_.notify_all();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // The mutex is given up before the notify, so a woken write can take it at once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  // Sees a write only while it is in progress. Call hold first, or a quick write may start and end
  // unnoticed and leave this waiting.
  void wait_for_write() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return writes_in_progress_ > 0; });
  }
  // Applies to writes that start afterwards; one already sleeping keeps the time it read.
  void set_write_time(std::chrono::microseconds time) { write_time_ = time; }
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  // Returns a copy made under the lock, so a test can walk through it while background writes go
  // on.
  std::vector<storage::ActiveRunSnapshot> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Counts snapshots of all runs since the store was created, and has no time limit: if the write
  // does not come, the test hangs. wait_for_written_within returns false instead.
  void wait_for_written(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_.size() >= count; });
  }
  bool wait_for_failed_writes(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return failed_writes_ >= count; });
  }
  bool wait_for_written_within(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return written_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  // Shared by waiters with different conditions, which is why every change uses notify_all:
  // notify_one could wake a waiter whose condition is still false.
  std::condition_variable changed_;
  bool hold_ = false;
  bool failing_ = false;
  int writes_in_progress_ = 0;
  int failed_writes_ = 0;
  std::vector<storage::ActiveRunSnapshot> written_;
  // Atomic because write reads it before taking mutex_, which guards the other fields.
  std::atomic<std::chrono::microseconds> write_time_{std::chrono::microseconds(0)};
};

class ServerStateTest : public ::testing::Test {
 protected:
  // The orphan timeout is 50 ms, so a test can outlast it with a short sleep. The push reads
  // return empty results, so no database is needed.
  ServerStateTest()
      : state_(ServerStateOptions{
            .write_snapshot = [this](const storage::ActiveRunSnapshot& s) { store_.write(s); },
            .orphan_timeout_seconds = 0.05,
            .push_store_reads = std::make_shared<PushStoreReads>(PushStoreReads{
                .runs_excluding = [](const storage::TextList&, std::int64_t) { return storage::Rows{}; },
                .run_count_excluding = [](const storage::TextList&) { return std::int64_t{0}; },
                .llm_call_metadata = [](const std::string&) { return storage::Rows{}; }}),
        }) {}

  void start(const std::string& run_id) { state_.start_run_attempt({.run_id = run_id, .project_id = "p"}); }

  PreparedCallFields call(const std::string& uuid) {
    return {.node_uuid = uuid, .input_json = "{}", .api_type = "httpx.Client.send"};
  }

  // Declared before state_ so that it is destroyed after it: the write_snapshot callback uses
  // store_ for as long as state_ lives.
  RecordingStore store_;
  ServerState state_;
};

// The write of n1 is held while n2 and n3 arrive. After the release the store has two snapshots,
// the first with n1 and the second with n2 and n3, so a snapshot carries the calls changed since
// the last write and not the whole run.
TEST_F(ServerStateTest, AMutationDuringAWriteIsWrittenByTheSameLoop) {
  start("r");
  // Must come before the first change, or the write of n1 could be over before n2 is recorded.
  store_.hold();
  ASSERT_TRUE(state_.record_prepared_llm_call("r", call("n1")));
  store_.wait_for_write();
  ASSERT_TRUE(state_.record_prepared_llm_call("r", call("n2")));
  ASSERT_TRUE(state_.record_prepared_llm_call("r", call("n3")));
  store_.release();
  state_.force_flush_active_run("r");

  const auto written = store_.written();
  ASSERT_EQ(written.size(), 2u) << "the two later calls are coalesced into one write";
  EXPECT_EQ(written[0].llm_calls.size(), 1u);
  EXPECT_EQ(written[1].llm_calls.size(), 2u);
  EXPECT_FALSE(state_.get_active_run("r")->dirty());
}

// The interval of 1e9 seconds is over 31 years, so any second write seen here comes from the
// forced flush and not from the pacing. The state is on the heap so that the test can destroy it
// while a change is waiting.
TEST(ServerStateFlushPacing, ABusyRunWaitsForItsNextWriteButAForcedFlushDoesNot) {
  RecordingStore store;
  auto state = std::make_unique<ServerState>(ServerStateOptions{
      .write_snapshot = [&store](const storage::ActiveRunSnapshot& s) { store.write(s); },
      // Longer than any machine's uptime: the first write must not wait for one interval after boot.
      .flush_interval_seconds = 1e9});
  state->start_run_attempt({.run_id = "r", .project_id = "p"});
  const auto call = [](const char* uuid) {
    return PreparedCallFields{.node_uuid = uuid, .input_json = "{}", .api_type = "httpx.Client.send"};
  };
  ASSERT_TRUE(state->record_prepared_llm_call("r", call("n1")));
  store.wait_for_written(1);  // written at once: nothing was written before
  ASSERT_TRUE(state->record_prepared_llm_call("r", call("n2")));
  ASSERT_TRUE(state->record_prepared_llm_call("r", call("n3")));
  // Gives the background writer time to write too early, which the next check would catch.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(store.written().size(), 1u) << "the changes wait for the next write";

  state->force_flush_active_run("r");  // would wait for years if the waiting run were not taken at once
  const auto written = store.written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].llm_calls.size(), 2u) << "both calls in one write";
  EXPECT_FALSE(state->get_active_run("r")->dirty());

  ASSERT_TRUE(state->record_prepared_llm_call("r", call("n4")));
  state.reset();  // a run still waiting does not hold up the shut-down (this would hang)
}

TEST_F(ServerStateTest, ForcedFlushRaisesTheStoreFailureAndEndingStillDropsTheRun) {
  start("r");
  store_.set_failing(true);
  state_.mark_active_run_dirty("r", {"log"});
  // The store's exception reaches the caller of a forced flush, and the run stays dirty, so the
  // change is still marked as unwritten.
  EXPECT_THROW(state_.force_flush_active_run("r"), std::runtime_error);
  EXPECT_TRUE(state_.get_active_run("r")->dirty());

  // Unlike the forced flush, ending a run reports the failed write through its result instead of
  // throwing, and still removes the run's state.
  EXPECT_FALSE(state_.finish_active_run("r")) << "its runner is told its last changes are lost";
  EXPECT_FALSE(state_.has_active_run("r"));
  EXPECT_EQ(state_.get_run_status("r"), "finished");
  // The graphs are read straight from the state, so the lock is held for the check.
  auto lock = state_.lock();
  EXPECT_FALSE(state_.run_graphs().contains("r"));
}

TEST_F(ServerStateTest, AFailedBackgroundWriteIsTriedAgainWithoutAnotherChange) {
  start("r");
  store_.set_failing(true);
  ASSERT_TRUE(state_.record_prepared_llm_call("r", call("n1")));
  // There was one change, so a second failure can come only from a retry.
  ASSERT_TRUE(store_.wait_for_failed_writes(2, 5000ms)) << "tried again while the store is down";
  store_.set_failing(false);
  // The agent changes nothing more: the call it was told is recorded still reaches the store.
  ASSERT_TRUE(store_.wait_for_written_within(1, 10000ms));
  EXPECT_EQ(store_.written().back().llm_calls.size(), 1u);
}

// A finished run is written with runtime_seconds set and active_runtime_seconds empty. An
// interrupted run keeps the latter, as the orphan test checks.
TEST_F(ServerStateTest, FinishWritesTheFinalRuntime) {
  start("r");
  EXPECT_TRUE(state_.finish_active_run("r"));
  const auto written = store_.written();
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(written.back().is_dirty("runtime"));
  EXPECT_TRUE(written.back().runtime_seconds.has_value());
  EXPECT_FALSE(written.back().active_runtime_seconds.has_value());
}

TEST_F(ServerStateTest, WhatIsKeptPerRunGoesWithItsStateHoweverItEnds) {
  std::vector<std::string> dropped;
  state_.set_run_dropped_hook([&](const std::string& run_id) { dropped.push_back(run_id); });
  state_.register_claude_proxy_client("nowhere", "c", "https://up", std::nullopt);
  EXPECT_FALSE(state_.get_claude_proxy_client("nowhere", "c")) << "kept only for a run that records";
  start("parent");
  state_.start_run_attempt({.run_id = "child", .project_id = "p", .parent_run_id = "parent"});
  state_.register_claude_proxy_client("parent", "c", "https://up", std::nullopt);
  state_.interrupt_active_run("parent");  // its runner went away
  EXPECT_FALSE(state_.get_claude_proxy_client("parent", "c"));
  // Interrupting the parent does not drop its child; this second call does, and returns how many
  // sub-runs it ended. The hook therefore sees the parent first.
  EXPECT_EQ(state_.interrupt_open_subruns("parent"), 1u);
  EXPECT_EQ(dropped, (std::vector<std::string>{"parent", "child"}));
  EXPECT_FALSE(state_.has_active_run("child"));
}

// The runs form two trees, top > x > z and other > y. Ending top must reach z, two levels down,
// and leave y alone.
TEST_F(ServerStateTest, NestedSubRunsEndWithTheirTopRun) {
  start("top");
  start("other");
  state_.start_run_attempt({.run_id = "x", .project_id = "p", .parent_run_id = "top"});
  state_.start_run_attempt({.run_id = "z", .project_id = "p", .parent_run_id = "x"});
  state_.start_run_attempt({.run_id = "y", .project_id = "p", .parent_run_id = "other"});
  EXPECT_TRUE(state_.is_run_recording("z"));
  state_.interrupt_active_run("top");
  // Ending with its top run, before the top run's ending reaches it: no sub-run may open under it.
  EXPECT_TRUE(state_.has_active_run("z"));
  // Still active but no longer recording: the answer depends on the runs above z, not just on z
  // itself.
  EXPECT_FALSE(state_.is_run_recording("z"));
  EXPECT_TRUE(state_.is_run_recording("y"));
  // Counts x and z, so nested sub-runs are included and not just direct children.
  EXPECT_EQ(state_.interrupt_open_subruns("top"), 2u);
  EXPECT_FALSE(state_.has_active_run("x"));
  EXPECT_FALSE(state_.has_active_run("z"));
  EXPECT_TRUE(state_.has_active_run("y"));
}

// A change acknowledged while the run ends must reach the store: the ending may
// not drop the state between its last write and a change that came after it.
TEST_F(ServerStateTest, ChangesAcknowledgedWhileARunEndsAreWritten) {
  // The race has a narrow window, so it is tried many times. Each trial has its own run id because
  // store_ keeps the snapshots of earlier trials.
  for (int trial = 0; trial < 200; ++trial) {
    const std::string run_id = "r" + std::to_string(trial);
    start(run_id);
    ASSERT_TRUE(state_.record_prepared_llm_call(run_id, call("n")));
    // Starts the race from a run whose prepared call is already written.
    state_.force_flush_active_run(run_id);
    std::atomic<int> last_acknowledged = -1;
    std::thread writer([&] {
      for (int version = 0;; ++version) {
        FinalizeCall fields{.node_uuid = "n", .output_json = std::to_string(version), .status = "success"};
        // A refused change ends the writer. The version is published only after it was accepted,
        // so last_acknowledged does not name a refused one.
        if (!state_.finalize_active_llm_call(run_id, fields)) return;
        last_acknowledged = version;
        std::this_thread::sleep_for(std::chrono::microseconds(5));
      }
    });
    while (last_acknowledged < 0) std::this_thread::yield();  // the ending meets a writer at work
    state_.finish_active_run(run_id);
    writer.join();
    // Later snapshots overwrite earlier ones, which leaves the last stored output. If version 7
    // was accepted and 8 refused, this must be "7".
    std::optional<std::string> stored;
    for (const auto& snapshot : store_.written()) {
      if (snapshot.run_id != run_id) continue;
      for (const auto& row : snapshot.llm_calls) {
        if (row["node_uuid"] == "n" && row["output_json"].is_string()) stored = row["output_json"].get<std::string>();
      }
    }
    ASSERT_EQ(stored, std::to_string(last_acknowledged.load())) << "trial " << trial;
  }
}

TEST_F(ServerStateTest, ARunWhoseAgentNeverStopsWritingStillEnds) {
  // Every write takes a while and the agent changes the run during each one, so
  // the run is never clean: the ending must close it to the agent, not wait.
  store_.set_write_time(1ms);
  start("r");
  ASSERT_TRUE(state_.record_prepared_llm_call("r", call("n")));
  std::atomic<bool> stop = false;
  std::atomic<int> last_acknowledged = -1;
  std::thread writer([&] {
    for (int version = 0; !stop; ++version) {
      FinalizeCall fields{.node_uuid = "n", .output_json = std::to_string(version), .status = "success"};
      if (!state_.finalize_active_llm_call("r", fields)) return;
      last_acknowledged = version;
    }
  });
  while (last_acknowledged < 100) std::this_thread::yield();
  // Taken just before the ending, so the limit below counts the writes made from here on and not
  // the earlier ones.
  const std::size_t written_before = store_.written().size();
  // Runs on its own thread so that the wait can be limited to 30 seconds.
  auto ending = std::async(std::launch::async, [&] { state_.finish_active_run("r"); });
  const bool ended = ending.wait_for(30s) == std::future_status::ready;
  stop = true;  // lets a hung ending finish, so that the test fails instead of hanging
  ending.wait();
  // Joined before last_acknowledged is compared, so its value is final.
  writer.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(state_.has_active_run("r"));
  // Bounded by the ending's rounds, not by how long the agent goes on.
  EXPECT_LE(store_.written().size() - written_before, 2u * kForcedFlushAttempts * kForcedFlushWritesPerAttempt + 10);
  std::optional<std::string> stored;
  for (const auto& snapshot : store_.written()) {
    for (const auto& row : snapshot.llm_calls) {
      if (row["node_uuid"] == "n" && row["output_json"].is_string()) stored = row["output_json"].get<std::string>();
    }
  }
  EXPECT_EQ(stored, std::to_string(last_acknowledged.load())) << "every acknowledged change is written";
}

// The old attempt's ending is blocked by the held write when a new attempt starts under the same
// id. Once released, the ending must not remove or finish the newer one.
TEST_F(ServerStateTest, ANewAttemptStartedWhileTheOldOneEndsSurvivesIt) {
  start("r");
  store_.hold();
  state_.mark_active_run_dirty("r", {"log"});
  store_.wait_for_write();
  std::thread ending([&] { state_.finish_active_run("r"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the ending waits for the held write
  state_.start_run_attempt({.run_id = "r", .project_id = "p"});
  // Kept to compare by identity later, since both attempts share the run id.
  const auto next_attempt = state_.get_active_run("r");
  store_.release();
  ending.join();
  EXPECT_EQ(state_.get_active_run("r"), next_attempt);
  EXPECT_EQ(state_.get_run_status("r"), "running");
  state_.finish_active_run("r");
  state_.finish_active_run("r");  // a second ending changes nothing
  EXPECT_EQ(state_.get_run_status("r"), "finished");
  EXPECT_TRUE(store_.written().back().runtime_seconds.has_value());
}

// Six runs with 40 calls each are written at the same time. A call may be stored first as prepared
// and again as finished, so the map keeps the status from its latest snapshot.
TEST_F(ServerStateTest, ConcurrentRunsFlushIndependently) {
  constexpr int kRuns = 6, kCalls = 40;
  std::vector<std::thread> writers;
  for (int r = 0; r < kRuns; ++r) {
    start("run-" + std::to_string(r));
    // The run number is captured by value because the loop changes r while the thread runs.
    writers.emplace_back([this, r] {
      for (int c = 0; c < kCalls; ++c) {
        const std::string run_id = "run-" + std::to_string(r), uuid = "n" + std::to_string(c);
        state_.record_prepared_llm_call(run_id, call(uuid));
        state_.finalize_active_llm_call(run_id, {.node_uuid = uuid, .status = "success"});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Writes what is still pending, so the check does not depend on background timing.
  state_.force_flush_all_active_runs();

  // The last written row of every call says "success".
  std::map<std::string, std::map<std::string, std::string>> last_status;
  for (const auto& snapshot : store_.written()) {
    for (const auto& row : snapshot.llm_calls) last_status[snapshot.run_id][row["node_uuid"]] = row["status"];
  }
  ASSERT_EQ(last_status.size(), static_cast<std::size_t>(kRuns));
  for (const auto& [run_id, calls] : last_status) {
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCalls)) << run_id;
    for (const auto& [uuid, status] : calls) EXPECT_EQ(status, "success") << run_id << " " << uuid;
  }
}

TEST_F(ServerStateTest, OrphanSweepInterruptsOnlyUnconnectedRegisteredRuns) {
  start("orphan");
  start("connected");
  start("sub-run");  // sub-runs have no event queue
  state_.create_runner_event_queue("orphan");
  state_.create_runner_event_queue("connected");
  state_.mark_runner_connected("connected");
  // Longer than the 50 ms orphan timeout. Of the three runs, just "orphan" has an event queue and
  // no connected runner.
  std::this_thread::sleep_for(80ms);

  const RunSnapshot snapshot = state_.get_run_snapshot();
  EXPECT_EQ(snapshot.running_run_ids, (std::vector<std::string>{"connected", "sub-run"}));
  EXPECT_EQ(snapshot.runs.at("orphan").status, "finished");
  // The sweep removes the queue together with the run's live state.
  EXPECT_FALSE(state_.get_runner_event_queue("orphan"));
  EXPECT_FALSE(state_.has_active_run("orphan"));
  const auto written = store_.written();
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(written.back().active_runtime_seconds.has_value()) << "an interrupted run keeps its active runtime";
}

TEST_F(ServerStateTest, ReadersMatchPrefixesAndRegistries) {
  start("ABCD-1234-ef");
  start("abce-0000");
  // Case and dashes are ignored: "ab-cd12" is compared as abcd12, which starts abcd1234ef but not
  // abce0000.
  EXPECT_EQ(state_.find_active_run_ids_by_prefix("ab-cd12"), std::vector<std::string>{"ABCD-1234-ef"});
  EXPECT_TRUE(state_.find_active_run_ids_by_prefix("ff").empty());
  state_.record_prepared_llm_call("abce-0000", call("9f1e-22"));
  EXPECT_EQ(*state_.find_active_node_uuids_by_prefix("abce-0000", "9F1E2"), std::vector<std::string>{"9f1e-22"});
  // An unknown run gives no list at all, which differs from the empty list for a prefix without
  // matches.
  EXPECT_FALSE(state_.find_active_node_uuids_by_prefix("nope", "9"));

  state_.register_claude_pending_tool_use("r", "t1", json::Value{{"tool_name", "Bash"}});
  state_.register_claude_pending_tool_use("r", "t2", json::Value{{"tool_name", "Read"}});
  // Asking for an unknown id returns nothing and leaves the two registered entries in place.
  EXPECT_FALSE(state_.pop_claude_pending_tool_use("r", "unknown"));
  EXPECT_EQ((*state_.pop_claude_pending_tool_use("r", "t1"))["tool_name"], "Bash");
  EXPECT_TRUE(state_.pop_claude_pending_tool_use("r", "t2"));

  state_.register_claude_proxy_client("r", "c", "https://upstream", std::nullopt);
  EXPECT_EQ(state_.get_claude_proxy_client("r", "c")->stack_trace, "");
}

// The result has three states: empty for an unknown run, true when the summary was set, and false
// when it was left as it was.
TEST_F(ServerStateTest, SessionInputSummaryFromTheProxy) {
  start("r");
  EXPECT_FALSE(state_.set_active_session_input_summary_if_missing_or_current("ghost", "x", "s"));
  EXPECT_EQ(state_.set_active_session_input_summary_if_missing_or_current("r", " hello ", "s1"), true);
  EXPECT_EQ(state_.get_active_run("r")->session_input, " hello ");
  EXPECT_EQ(state_.set_active_session_input_summary_if_missing_or_current("r", "hello", "s2"), false)
      << "a summary is already there";
  auto active = state_.get_active_run("r");
  {
    // The field is cleared directly on the run object, so the state's lock is held.
    auto lock = state_.lock();
    active->session_input_summary.reset();
  }
  // With the summary gone, the input decides. "other" is not the run's current input and is turned
  // down, while "hello" is accepted although the input was given as " hello ".
  EXPECT_EQ(state_.set_active_session_input_summary_if_missing_or_current("r", "other", "s3"), false);
  EXPECT_FALSE(active->session_input_summary);
  EXPECT_EQ(state_.set_active_session_input_summary_if_missing_or_current("r", "hello", "s4"), true);
}

// A second request replaces the first as the current one. Finishing the replaced request must not
// clear its successor, and after the second is finished there is nothing left to cancel.
TEST_F(ServerStateTest, TraceChatGenerations) {
  const auto first = state_.begin_trace_chat_request("r");
  const auto second = state_.begin_trace_chat_request("r");
  EXPECT_FALSE(state_.is_trace_chat_request_current("r", first));
  state_.finish_trace_chat_request("r", first);
  EXPECT_TRUE(state_.is_trace_chat_request_current("r", second));
  EXPECT_EQ(state_.cancel_trace_chat_request("r"), second);
  EXPECT_TRUE(state_.is_trace_chat_request_cancelled("r", second));
  state_.finish_trace_chat_request("r", second);
  EXPECT_FALSE(state_.cancel_trace_chat_request("r"));
}

// With a timeout of 0 an idle server counts as inactive at once, so the running run alone accounts
// for the second answer.
TEST_F(ServerStateTest, InactivityWaitsForRunsToEnd) {
  ServerState idle(ServerStateOptions{.write_snapshot = [](const storage::ActiveRunSnapshot&) {},
                                      .inactivity_timeout_seconds = 0});
  EXPECT_TRUE(idle.check_inactivity());
  idle.start_run_attempt({.run_id = "r"});
  EXPECT_FALSE(idle.check_inactivity());
}

TEST_F(ServerStateTest, InactivityTicksSweepARunWhoseRunnerNeverConnected) {
  ServerState idle(ServerStateOptions{.write_snapshot = [](const storage::ActiveRunSnapshot&) {},
                                      .orphan_timeout_seconds = 0.05,
                                      .inactivity_timeout_seconds = 0});
  idle.start_run_attempt({.run_id = "abandoned"});
  // Having a queue but no connected runner is what makes the run an orphan; a run without a queue
  // is left alone.
  idle.create_runner_event_queue("abandoned");
  std::this_thread::sleep_for(80ms);
  idle.inactivity_tick();  // the sweep starts beside this tick's own look, which may come first or not
  // Waits up to 500 x 10 ms = 5 seconds for the sweep to end, and stops early once no background
  // thread is running.
  for (int i = 0; i < 500 && idle.running_background_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(idle.has_active_run("abandoned"));
  EXPECT_TRUE(idle.inactivity_tick());
}

// The limit lies between 512, which is accepted, and 1024, which is a power of two but refused.
// With no count known, the embeddings are recomputed.
TEST(AnnotationCadence, PowersOfTwoUpToTheLimit) {
  const std::int64_t limit = kDefaultAnnotationEmbeddingBackfillEagerLimit;
  EXPECT_TRUE(should_recompute_annotation_embeddings(std::nullopt, std::nullopt, limit));
  for (std::int64_t n : {1, 2, 64, 512}) EXPECT_TRUE(should_recompute_annotation_embeddings(n, std::nullopt, limit)) << n;
  for (std::int64_t n : {0, 3, 1024}) EXPECT_FALSE(should_recompute_annotation_embeddings(n, std::nullopt, limit)) << n;
  // 7 is not a power of two, but the second argument, 8, is. In the next check neither 6 nor 7 is
  // one, so nothing is recomputed.
  EXPECT_TRUE(should_recompute_annotation_embeddings(7, 8, limit));
  EXPECT_FALSE(should_recompute_annotation_embeddings(6, 7, limit));
}

}  // namespace
}  // namespace tarnel::server

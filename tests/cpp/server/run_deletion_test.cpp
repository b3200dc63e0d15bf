// Run deletion: hidden at once, store work on its own thread, runs back on a
// failure, and a live run's last flush lands before the deletion mark.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "server/push/push_hub.hpp"
#include "server/state/background_jobs.hpp"
#include "server/state/server_state.hpp"
#include "server/ui_api/run_edits.hpp"

namespace tarnel::server {
namespace {

using Ids = std::set<std::string>;

// Fixture that records snapshot flushes and store deletions in one list, so a test can compare
// their order. The fake store functions return empty results unless a test passes its own delete
// function.
class RunDeletion : public ::testing::Test {
 protected:
  RunDeletion()
      : state_(ServerStateOptions{
            .write_snapshot =
                [this](const storage::ActiveRunSnapshot& snapshot) { log("flush " + snapshot.run_id); },
            .push_store_reads = std::make_shared<PushStoreReads>(),
            .purge_store = std::make_shared<PurgeStore>(PurgeStore{
                .pending = [](std::int64_t) { return storage::TextList{}; },
                .scopes = [](const storage::TextList&) { return storage::RowsById{}; },
                .purge = [](const storage::TextList&) { return std::int64_t{0}; }}),
        }) {}

  // Shuts down in the destructor body, while all members still exist, because the snapshot
  // callback writes to the event list.
  ~RunDeletion() override { state_.shutdown(); }

  // Takes the lock because the store functions log from a worker thread while the test thread may
  // be reading.
  void log(const std::string& event) {
    std::lock_guard lock(events_mutex_);
    events_.push_back(event);
  }

  ui::RunDeletionStore store(std::function<std::int64_t(const storage::TextList&)> delete_runs) {
    return {.scopes = [](const storage::TextList&) { return storage::RowsById{}; },
            .delete_runs = std::move(delete_runs),
            .annotated_run_count = [](const std::string&) { return std::optional<std::int64_t>(); }};
  }

  // Polls every 5 ms for at most 10 seconds, so a stuck worker fails the test instead of hanging
  // it.
  void wait_for_workers() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state_.running_background_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(state_.running_background_threads(), 0u);
  }

  std::mutex events_mutex_;
  std::vector<std::string> events_;
  // Declared last, so it is destroyed before the event list and mutex that its callback uses.
  ServerState state_;
};

TEST_F(RunDeletion, RunsAreHiddenBeforeTheStoreIsTouchedAndComeBackWhenItFails) {
  for (const char* id : {"a", "b"}) state_.start_run_attempt({.run_id = id, .project_id = "p"});
  for (const char* id : {"a", "b"}) state_.finish_active_run(id);
  std::promise<void> release;
  // Holds the store call back until the test has looked at the hidden state; without it the
  // failure could bring the runs back before the checks.
  auto released = release.get_future().share();
  const auto taken = ui::handle_delete_runs(state_, {"a", "b", "a"}, store([&](const storage::TextList& ids) -> std::int64_t {
    released.wait();
    EXPECT_EQ(ids, (storage::TextList{"a", "b"}));
    throw std::runtime_error("disk full");
  }));
  // The repeated "a" counts once, here and in the list the store receives: three ids in, two
  // taken.
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(state_.get_soft_deleting_run_ids(), (Ids{"a", "b"}));
  {
    // The map is read under the state lock, and the scope gives the lock up before the worker is
    // released and waited for.
    auto lock = state_.lock();
    EXPECT_FALSE(state_.runs().contains("a"));
    EXPECT_FALSE(state_.runs().contains("b"));
  }
  release.set_value();
  wait_for_workers();
  EXPECT_TRUE(state_.get_soft_deleting_run_ids().empty());
}

TEST_F(RunDeletion, TheOverlayEndsOnceTheStoreHasMarkedTheRuns) {
  const auto taken = ui::handle_delete_runs(state_, {"x", "y"}, store([&](const storage::TextList& ids) {
    log("delete");
    return static_cast<std::int64_t>(ids.size());
  }));
  EXPECT_EQ(taken, 2);
  wait_for_workers();
  EXPECT_TRUE(state_.get_soft_deleting_run_ids().empty());
  // These runs were never started, so there is no flush to record, only the deletion.
  EXPECT_EQ(events_, std::vector<std::string>{"delete"});
  // An empty request returns 0. The store's delete function is empty here, so calling it would
  // throw.
  EXPECT_EQ(ui::handle_delete_runs(state_, {}, store(nullptr)), 0);
}

TEST_F(RunDeletion, ALiveRunEndsWithItsLastFlushBeforeTheDeletionMark) {
  state_.start_run_attempt({.run_id = "live", .project_id = "p"});
  // Gives the live run a recorded call, so that there is something to flush when it ends.
  state_.record_prepared_llm_call("live", {.node_uuid = "n1", .input_json = R"({"raw": {}})", .api_type = "httpx.Client.send"});
  ui::handle_delete_runs(state_, {"live"}, store([&](const storage::TextList& ids) {
    log("delete");
    return static_cast<std::int64_t>(ids.size());
  }));
  wait_for_workers();
  EXPECT_FALSE(state_.has_active_run("live"));
  std::lock_guard lock(events_mutex_);
  ASSERT_FALSE(events_.empty());
  // The deletion being last and a flush being present together prove the order, however many
  // flushes there were.
  EXPECT_EQ(events_.back(), "delete");
  EXPECT_NE(std::find(events_.begin(), events_.end(), "flush live"), events_.end());
  // Nothing reaches the store for the run after its deletion mark.
  EXPECT_FALSE(state_.record_prepared_llm_call("live", {.node_uuid = "n2", .input_json = "{}", .api_type = "x"}));
}

}  // namespace
}  // namespace tarnel::server

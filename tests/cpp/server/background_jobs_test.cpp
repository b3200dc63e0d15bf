/*
 * Tests of the jobs a ServerState runs on worker threads: purging deleted runs, embeddings and
 * summaries. The fixture gives the state a purge store made of lambdas over in-memory vectors, and
 * the tests install model services as lambdas too. Promises stop a worker at a known point so that
 * a test can change the state while a job is under way. Results are then polled for, since the
 * workers finish in their own time, and data shared with them is read under its lock.
 */
#include "server/state/background_jobs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/push/push_hub.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {
namespace {

using namespace std::chrono_literals;

struct FakePurgeStore {
  // Guards pending, purged_batches and first, which the worker and the test thread both touch.
  std::mutex mutex;
  std::vector<std::string> pending;
  std::vector<storage::TextList> purged_batches;
  std::promise<void> first_purge_entered;
  // The first purge signals first_purge_entered and then blocks on this future, which gives a test
  // a window in which a pass is certainly running.
  std::shared_future<void> release_first_purge;
  bool first = true;
};

class BackgroundJobsTest : public ::testing::Test {
 protected:
  BackgroundJobsTest() {
    purge_.release_first_purge = release_.get_future().share();
  }

  // Polls every 10 ms, up to 300 times, so for about three seconds. Running out of time is not
  // reported, so the caller has to check the outcome itself.
  void wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(10ms);
  }

  // Declared before state_, whose callbacks use it. Members are destroyed in reverse order, so the
  // store outlives the state.
  FakePurgeStore purge_;
  std::promise<void> release_;
  ServerState state_{ServerStateOptions{
      .write_snapshot = [](const storage::ActiveRunSnapshot&) {},
      .push_store_reads = std::make_shared<PushStoreReads>(),
      .purge_store = std::make_shared<PurgeStore>(PurgeStore{
          .pending =
              [this](std::int64_t limit) {
                std::lock_guard lock(purge_.mutex);
                // Clamped to what is there, because an iterator past the end of pending would be
                // invalid.
                const auto n = std::min<std::size_t>(limit, purge_.pending.size());
                return storage::TextList(purge_.pending.begin(), purge_.pending.begin() + n);
              },
          .scopes = [](const storage::TextList&) { return storage::RowsById{}; },
          .purge =
              [this](const storage::TextList& ids) {
                bool first = false;
                {
                  std::lock_guard lock(purge_.mutex);
                  // The swap hands true to the first caller and leaves false behind. Later batches
                  // therefore skip the promise, whose set_value would throw if called twice.
                  std::swap(first, purge_.first);
                  purge_.purged_batches.push_back(ids);
                  for (const auto& id : ids) std::erase(purge_.pending, id);
                }
                // The wait is outside the lock, otherwise the test could not add to pending while
                // the worker is held here.
                if (first) {
                  purge_.first_purge_entered.set_value();
                  purge_.release_first_purge.wait();
                }
                return static_cast<std::int64_t>(ids.size());
              },
      }),
  }};
};

TEST_F(BackgroundJobsTest, OnePurgeWorkerTakesEveryPendingRunInBatches) {
  for (int i = 0; i < 250; ++i) purge_.pending.push_back("run-" + std::to_string(i));
  state_.jobs().schedule_deleted_run_purge();
  // Once this returns, the first batch has been recorded and removed from pending, so the id added
  // below cannot slip into it.
  purge_.first_purge_entered.get_future().wait();
  state_.jobs().schedule_deleted_run_purge();  // while it runs: no second worker
  {
    std::lock_guard lock(purge_.mutex);
    purge_.pending.push_back("late");  // pending before the pass finds none left
  }
  release_.set_value();
  wait_for([&] { return !state_.jobs().purge_in_flight(); });
  std::lock_guard lock(purge_.mutex);
  // The first batch takes 200 of the 250 ids. The 50 left plus "late" make the second batch of 51,
  // and a second worker would have shown up as further or differently sized batches.
  ASSERT_EQ(purge_.purged_batches.size(), 2u);
  EXPECT_EQ(purge_.purged_batches[0].size(), 200u);
  EXPECT_EQ(purge_.purged_batches[1].size(), 51u);
  EXPECT_TRUE(purge_.pending.empty());
}

TEST_F(BackgroundJobsTest, EmbeddingsOnlyForSuccessfulLlmCallsWithText) {
  std::atomic<int> computed{0};
  state_.jobs().set_services({.generate_llm_call_embeddings = [&](const std::string&, const std::string&) {
    ++computed;
    return LlmCallEmbeddings{.output_embedding = storage::Bytes{0, 0, 128, 63}, .embedding_model_id = "m"};
  }});
  auto& jobs = state_.jobs();
  // Refused in turn for a failed status, for a node that is not an LLM call, and for a context of
  // blanks with no output.
  EXPECT_FALSE(jobs.request_llm_call_embeddings("r", "n", "llm", "error", "ctx", "{}"));
  EXPECT_FALSE(jobs.request_llm_call_embeddings("r", "n", "tool", "success", "ctx", "{}"));
  EXPECT_FALSE(jobs.request_llm_call_embeddings("r", "n", "llm", "success", "  ", std::nullopt));

  // The call has to be on record with its output before the request, because the result is looked
  // for on that recorded call.
  state_.start_run_attempt({.run_id = "r"});
  state_.record_prepared_llm_call("r", {.node_uuid = "n", .input_json = "{}", .api_type = "x"});
  state_.finalize_active_llm_call("r", {.node_uuid = "n", .output_json = std::string("{}"), .status = "success"});
  EXPECT_TRUE(jobs.request_llm_call_embeddings("r", "n", "llm", "success", std::nullopt, "{}"));
  wait_for([&] {
    // The lock is taken anew for each look and dropped when the lambda returns, so the worker can
    // get in to store its result.
    auto lock = state_.lock();
    return state_.get_active_run("r")->find_call("n")->embedding_model_id.has_value();
  });
  auto lock = state_.lock();
  EXPECT_EQ(state_.get_active_run("r")->find_call("n")->embedding_model_id, "m");
}

TEST_F(BackgroundJobsTest, StaleEmbeddingsOfAnOlderOutputAreNotStored) {
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  state_.jobs().set_services({.generate_llm_call_embeddings = [&](const std::string&, const std::string&) {
    started.set_value();
    go_future.wait();
    return LlmCallEmbeddings{.output_embedding = storage::Bytes{1, 2, 3, 4}, .embedding_model_id = "m"};
  }});
  state_.start_run_attempt({.run_id = "r"});
  state_.record_prepared_llm_call("r", {.node_uuid = "n", .input_json = "{}", .api_type = "x"});
  state_.finalize_active_llm_call("r", {.node_uuid = "n", .output_json = std::string("old"), .status = "success"});
  ASSERT_TRUE(state_.jobs().request_llm_call_embeddings("r", "n", "llm", "success", std::nullopt, "old"));
  // The job is now inside the service with the output "old". Finalizing earlier could replace the
  // output before the job began, and the test would no longer cover a result that arrives late.
  started.get_future().wait();
  state_.finalize_active_llm_call("r", {.node_uuid = "n", .output_json = std::string("new"), .status = "success"});
  go.set_value();
  // That something is not stored cannot be polled for, so a fixed pause gives the worker time to
  // deliver its result.
  std::this_thread::sleep_for(100ms);
  auto lock = state_.lock();
  EXPECT_FALSE(state_.get_active_run("r")->find_call("n")->output_embedding);
}

TEST_F(BackgroundJobsTest, ModelJobsWithoutAServiceQueueNothing) {
  // No set_services call comes first, so there is nothing to run and the requests report false,
  // though the arguments to the embeddings request would otherwise be accepted.
  auto& jobs = state_.jobs();
  EXPECT_FALSE(jobs.request_session_io_summary("r", "input", "hello"));
  EXPECT_FALSE(jobs.request_llm_call_embeddings("r", "n", "llm", "success", "ctx", "{}"));
  EXPECT_FALSE(jobs.request_annotation_evaluation("r"));
  EXPECT_FALSE(jobs.request_annotation_trace_summary_cache("r"));
}

TEST(CleanQueueRunIds, KeepsTrimmedTextsOtherThanTheTrigger) {
  const json::Value ids = json::Value::parse(R"([" a ", "trigger", 3, "", "b", "a", null, "  trigger "])");
  // The 3 and the null are skipped as non-strings. Trimming comes before the comparison, so "
  // trigger " is dropped too, while order and the repeated "a" are kept.
  EXPECT_EQ(clean_queue_run_ids(ids, "trigger"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(clean_queue_run_ids(json::Value::parse(R"(["trigger", " "])"), "trigger").empty());
}

TEST_F(BackgroundJobsTest, AfterShutdownANewJobStartsANewPool) {
  std::atomic<int> summaries{0};
  state_.jobs().set_services({.generate_session_io_summary = [&](const std::string&, const std::string&,
                                                                  const std::string& value) {
    ++summaries;
    return "summary of " + value;
  }});
  state_.start_run_attempt({.run_id = "r"});
  {
    // The run holds the same text that the job is asked to summarise, and the summary is later
    // read back from this run.
    auto lock = state_.lock();
    state_.get_active_run("r")->update_session_io("input", "hello");
  }
  ASSERT_TRUE(state_.jobs().request_session_io_summary("r", "input", "hello"));
  state_.jobs().shutdown_background_workers();
  ASSERT_TRUE(state_.jobs().request_session_io_summary("r", "input", "hello"));
  // The job queued before the shutdown may or may not have run, so one summary is enough here and
  // an exact count would be unreliable.
  wait_for([&] { return summaries.load() >= 1; });
  wait_for([&] {
    auto lock = state_.lock();
    return state_.get_active_run("r")->session_input_summary.has_value();
  });
  auto lock = state_.lock();
  EXPECT_EQ(state_.get_active_run("r")->session_input_summary, "summary of hello");
}

TEST_F(BackgroundJobsTest, ShutdownInTestingWaitsForRunningJobsAndCancelsQueuedOnes) {
  ::setenv("_TARNEL_TESTING", "1", 1);
  std::atomic<int> started{0};
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  state_.jobs().set_services({.generate_llm_call_embeddings = [&](const std::string&, const std::string&) {
    ++started;
    go_future.wait();
    return LlmCallEmbeddings{};
  }});
  // One more job than the pool has workers: the last one waits in the queue.
  constexpr int kWorkers = 16;
  for (int i = 0; i <= kWorkers; ++i) {
    ASSERT_TRUE(state_.jobs().request_llm_call_embeddings("r", "n", "llm", "success", "ctx", std::nullopt));
  }
  // The loop above queues 17 jobs. Shutdown must not begin until 16 of them are blocked in the
  // service, or the split between running and queued jobs would be left to chance.
  wait_for([&] { return started.load() == kWorkers; });
  ASSERT_EQ(started.load(), kWorkers);
  // The shutdown waits for jobs that themselves wait for go, so another thread has to release
  // them. The short sleep lets the shutdown begin first.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    go.set_value();
  });
  state_.jobs().shutdown_background_workers();
  releaser.join();
  ::unsetenv("_TARNEL_TESTING");
  // Still 16 after the shutdown, so the seventeenth job was dropped from the queue and not started
  // once a worker became free.
  EXPECT_EQ(started.load(), kWorkers);
}

}  // namespace
}  // namespace tarnel::server

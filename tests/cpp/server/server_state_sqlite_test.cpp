// Live runs flushed concurrently into a real SQLite store.
#include <gtest/gtest.h>

#include <thread>

#include "server/push/push_hub.hpp"
#include "server/state/server_state.hpp"
#include "storage/database_manager.hpp"
#include "storage/sqlite/sqlite_backend.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::server {
namespace {

using json::Value;

// Members are built in declaration order and destroyed in reverse, so state_ goes first, while the
// db_ and pool_ that its callbacks reach through this still exist. Keep folder_, pool_, db_,
// state_ in that order.
class LiveRunsInSqlite : public ::testing::Test {
 protected:
  LiveRunsInSqlite()
      : pool_(testing::test_pool_options(folder_, 4)),
        db_(storage::BackendSelection{
            .configured_backend = [] { return std::string("sqlite"); },
            .build = [this](const std::string&) { return std::make_shared<storage::sqlite::SQLiteBackend>(pool_); },
            .reset_connections = [this](const std::string&) { pool_.reset_connection(); },
        }),
        state_(ServerStateOptions{
            .write_snapshot = [this](const storage::ActiveRunSnapshot& s) { db_.flush_active_run_snapshot(s); },
            .push_store_reads = std::make_shared<PushStoreReads>(),
        }) {
    pool_.execute("INSERT INTO projects (project_id, name) VALUES ('p', 'P')");
  }

  // The run's row goes into the database before its live state starts, so there is a row for the
  // snapshots and for the final query. The run id doubles as the name.
  void start(const std::string& run_id) {
    db_.add_run(run_id, run_id, std::string("2024-05-01 10:00:00"), "/work", "python agent.py", Value::object(),
                std::nullopt, std::string("p"));
    state_.start_run_attempt({.run_id = run_id, .project_id = "p", .name = run_id});
  }

  testing::TempFolder folder_;
  storage::sqlite::ConnectionPool pool_;
  storage::DatabaseManager db_;
  ServerState state_;
};

// Eight threads make 25 calls each, 200 in all, through one ServerState. Each thread ends its own
// run, so once they are joined the rows can be read without a further flush.
TEST_F(LiveRunsInSqlite, EveryCallOfConcurrentRunsReachesTheStore) {
  constexpr int kRuns = 8, kCalls = 25;
  for (int r = 0; r < kRuns; ++r) start("run-" + std::to_string(r));
  std::vector<std::thread> agents;
  for (int r = 0; r < kRuns; ++r) {
    agents.emplace_back([this, r] {
      const std::string run_id = "run-" + std::to_string(r);
      for (int c = 0; c < kCalls; ++c) {
        // The run id is part of the node id, so calls of different runs do not collide in the
        // shared store.
        const std::string uuid = run_id + "-n" + std::to_string(c);
        state_.record_prepared_llm_call(run_id, {.node_uuid = uuid, .input_json = R"({"raw": {"q": "é"}})",
                                                 .api_type = "httpx.Client.send", .node_kind = "llm"});
        state_.finalize_active_llm_call(run_id, {.node_uuid = uuid,
                                                 .output_json = std::string(R"({"raw": {"a": 1}})"),
                                                 .status = "success",
                                                 .latency_seconds = 0.25});
        {
          // The log is changed directly on the run object, so the state's lock is held for it. The
          // block releases the lock before mark_active_run_dirty is called.
          auto lock = state_.lock();
          state_.get_active_run(run_id)->append_log("call " + std::to_string(c) + "\n");
        }
        state_.mark_active_run_dirty(run_id, {"log"});
      }
      state_.finish_active_run(run_id);
    });
  }
  for (auto& agent : agents) agent.join();

  for (int r = 0; r < kRuns; ++r) {
    const std::string run_id = "run-" + std::to_string(r);
    const auto calls = db_.get_llm_calls_for_run(run_id);
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCalls)) << run_id;
    for (const auto& row : calls) {
      EXPECT_EQ(row["status"], "success");
      // This input takes 20 bytes in UTF-8, so a byte count would fail here.
      EXPECT_EQ(row["input_size"], 19);  // code points: "é" is one
    }
    const auto stored = *pool_.query_one("SELECT log, runtime_seconds, active_runtime_seconds FROM runs WHERE run_id = ?",
                                         {run_id});
    EXPECT_TRUE(stored["runtime_seconds"].is_number()) << run_id;
    // A finished run has its final runtime in runtime_seconds and no active runtime left.
    EXPECT_TRUE(stored["active_runtime_seconds"].is_null()) << run_id;
    // The last index is kCalls - 1 = 24, so this text must change along with kCalls.
    EXPECT_TRUE(stored["log"].get<std::string>().ends_with("call 24\n")) << run_id;
    EXPECT_FALSE(state_.has_active_run(run_id));
  }
}

}  // namespace
}  // namespace tarnel::server

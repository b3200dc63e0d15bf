// Times the live-run path of the server: concurrent runs record calls (prepare
// and finalize on ServerState) while the per-run flushes write them to a
// temporary SQLite store. Reports the latency a recorded call pays on the server
// (median and 99th percentile), how many store writes the flushes needed, and
// the time to drain. Asserts nothing.
//
//   live_run_flush_bench [runs=16] [calls=500] [payload_chars=4000]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/push/push_hub.hpp"
#include "server/state/server_state.hpp"
#include "storage/database_manager.hpp"
#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/sqlite_backend.hpp"

using Clock = std::chrono::steady_clock;
namespace server = tarnel::server;
namespace storage = tarnel::storage;

namespace {

// Works on its own copy, so sorting leaves the caller's order alone. The index is truncated: for
// 8000 samples, q = 0.99 picks index 7919. An empty list gives 0.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 16;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 500;
  const int payload_chars = argc > 3 ? std::atoi(argv[3]) : 4000;

  std::string folder_pattern = (std::filesystem::temp_directory_path() / "tarnel-bench.XXXXXX").string();
  if (::mkdtemp(folder_pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = folder_pattern;

  storage::sqlite::PoolOptions options;
  options.database_file = (folder / "runs.sqlite").string();
  options.sqlite_vec_path = storage::sqlite::resolve_sqlite_vec_path();
  storage::sqlite::ConnectionPool pool(options);
  storage::DatabaseManager db(storage::BackendSelection{
      .configured_backend = [] { return std::string("sqlite"); },
      .build = [&pool](const std::string&) { return std::make_shared<storage::sqlite::SQLiteBackend>(pool); },
      .reset_connections = [&pool](const std::string&) { pool.reset_connection(); },
  });
  // Atomic, so the count holds whichever threads the state calls write_snapshot on.
  std::atomic<long long> writes{0};
  // The callback refers to writes and db on main's stack, so both must outlive its last call;
  // shutdown() at the end runs while they are still in scope.
  auto* state = new server::ServerState(server::ServerStateOptions{
      .write_snapshot =
          [&](const storage::ActiveRunSnapshot& snapshot) {
            ++writes;
            db.flush_active_run_snapshot(snapshot);
          },
      .push_store_reads = std::make_shared<server::PushStoreReads>(),
  });

  // Each run is added to the store and started in the state under one id before any agent thread
  // records calls for it.
  for (int r = 0; r < runs; ++r) {
    const std::string run_id = "run-" + std::to_string(r);
    db.add_run(run_id, run_id, std::string("2024-05-01 10:00:00"), "/work", "python agent.py",
               tarnel::json::Value::object());
    state->start_run_attempt({.run_id = run_id, .name = run_id});
  }

  // One read-only text serves all threads, as the input and also as the output of each call. The
  // x's need no JSON escaping.
  const std::string input = "{\"raw\": {\"messages\": \"" + std::string(payload_chars, 'x') + "\"}}";
  // Sized before the threads start and never resized after. Each thread appends only to its own
  // entry, so no lock is needed.
  std::vector<std::vector<double>> latencies(runs);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> agents;
  for (int r = 0; r < runs; ++r) {
    // The run index is captured by value because the loop goes on changing r; everything else is
    // shared by reference and lives past the joins.
    agents.emplace_back([&, r] {
      const std::string run_id = "run-" + std::to_string(r);
      for (int c = 0; c < calls; ++c) {
        // The run id is part of the node id, so calls of different runs never collide. The same id
        // ties the finalize to its prepare.
        const std::string uuid = run_id + "-" + std::to_string(c);
        // The clock starts after the id is built; one sample spans both calls together with the
        // building of their arguments.
        const Clock::time_point before = Clock::now();
        state->record_prepared_llm_call(run_id, {.node_uuid = uuid, .input_json = input, .api_type = "httpx.Client.send"});
        state->finalize_active_llm_call(run_id, {.node_uuid = uuid, .output_json = input, .status = "success"});
        latencies[r].push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  // The latencies may be read, and the runs finished, only once every agent has stopped.
  for (auto& agent : agents) agent.join();
  const double recorded_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (int r = 0; r < runs; ++r) state->finish_active_run("run-" + std::to_string(r));
  // Counted from the same start, so it includes the recording time; the difference between the two
  // figures is what finishing the runs took.
  const double drained_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  std::vector<double> all;
  for (const auto& per_run : latencies) all.insert(all.end(), per_run.begin(), per_run.end());
  std::printf("live_run_flush runs=%d calls_per_run=%d payload_chars=%d\n", runs, calls, payload_chars);
  std::printf("  prepare+finalize on the server: median %.1f us, p99 %.1f us\n", percentile(all, 0.5),
              percentile(all, 0.99));
  // With 8000 calls and 400 writes this prints 20.00 calls per write. The max keeps the division
  // defined when nothing was written.
  std::printf("  store writes: %lld for %d calls (%.2f calls per write)\n", writes.load(), runs * calls,
              static_cast<double>(runs * calls) / static_cast<double>(std::max(1LL, writes.load())));
  std::printf("  recorded in %.0f ms, drained to the store in %.0f ms\n", recorded_ms, drained_ms);

  // The state is shut down before the folder holding its database is removed. The removal takes an
  // error code, so a failed cleanup does not throw.
  state->shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

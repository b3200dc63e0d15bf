// Flush throughput of active runs into a temporary SQLite store, through the storage
// facade: RUNS runs of CALLS calls each are flushed whole (every call new, graph and
// log dirty), then again with a tenth of each run's calls changed. Reports call rows
// per second, the spread of one run's flush, and, from write-counting triggers, how
// many rows each flush wrote: a flush writes each changed row once. Asserts nothing.
//
//   active_run_flush_bench [runs=200] [calls=100]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/database_manager.hpp"
#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/sqlite_backend.hpp"

namespace storage = tarnel::storage;
namespace sqlite = tarnel::storage::sqlite;
using Clock = std::chrono::steady_clock;

namespace {

// Both id helpers build ids from indexes alone, so the snapshots name the same runs that main adds
// to the store, and both passes name the same calls.
std::string run_id_of(int run) { return "run-" + std::to_string(run); }
// Joins both indexes, so call 7 of run 3 is "node-3-7" and no two runs share a node id.
std::string node_of(int run, int call) { return "node-" + std::to_string(run) + "-" + std::to_string(call); }

storage::Row call_row(int run, int call, bool finished) {
  const std::string question = "Question " + std::to_string(call) + " of run " + std::to_string(run);
  return storage::Row{
      {"run_id", run_id_of(run)},
      {"node_uuid", node_of(run, call)},
      {"input_json", "{\"raw\": {\"body\": {\"messages\": [{\"role\": \"user\", \"content\": \"" + question +
                         "\"}]}}, \"to_show\": {\"messages\": [{\"role\": \"user\", \"content\": \"" + question +
                         "\"}]}}"},
      {"input_size", nullptr},
      {"output_json", finished ? tarnel::json::Value("{\"raw\": {}, \"to_show\": {\"content\": \"Hello.\"}}")
                               : tarnel::json::Value(nullptr)},
      {"api_type", "httpx.Client.send"},
      {"node_kind", "llm"},
      {"status", finished ? "success" : "in_flight"},
      {"latency_seconds", finished ? tarnel::json::Value(0.25) : tarnel::json::Value(nullptr)},
      {"timestamp", "2024-05-01 10:00:01"},
  };
}

// The graph lists every call of the run, while llm_calls carries just the dirty ones. A later
// flush therefore still brings a full graph of 100 nodes along with its 10 call rows.
storage::ActiveRunSnapshot snapshot_of(int run, const std::vector<int>& dirty_calls, int calls) {
  storage::ActiveRunSnapshot snapshot;
  snapshot.run_id = run_id_of(run);
  snapshot.project_id = "project";
  for (int call = 0; call < calls; ++call) {
    snapshot.graph.nodes.push_back({node_of(run, call), call + 1, std::string("gpt-4o-mini")});
  }
  snapshot.log = "log line\n";
  for (const int call : dirty_calls) snapshot.llm_calls.push_back(call_row(run, call, true));
  // All three kinds are marked dirty in both passes, so graph and log are part of the later flush
  // too.
  for (const char* kind : {storage::dirty_kind::kLlmCalls, storage::dirty_kind::kGraph, storage::dirty_kind::kLog}) {
    snapshot.dirty_versions[kind] = 1;
  }
  return snapshot;
}

// The sum over no matching rows is NULL, which coalesce turns into 0, so a table name without a
// counter reads as zero writes.
long long count_of(sqlite::ConnectionPool& pool, const char* table) {
  const auto row = pool.query_one("SELECT coalesce(sum(writes), 0) AS n FROM bench_writes WHERE table_name = ?",
                                  {std::string(table)});
  return row ? (*row)["n"].get<long long>() : 0;
}

// Called after the runs are added, so their inserts stay out of the counts. A call row counts
// whether it is inserted or updated, and an upsert fires just one of the two AFTER triggers. For
// runs, updates alone count. The counter updates run inside the flushes, so their cost is part of
// the measured times.
void count_writes(sqlite::ConnectionPool& pool) {
  pool.execute("CREATE TABLE bench_writes (table_name TEXT PRIMARY KEY, writes INTEGER NOT NULL)");
  // The counter rows must exist before any trigger fires: the triggers only UPDATE, and an UPDATE
  // that matches no row would leave the count at 0.
  pool.execute("INSERT INTO bench_writes VALUES ('llm_calls', 0), ('runs', 0)");
  pool.execute("CREATE TRIGGER bench_call_inserted AFTER INSERT ON llm_calls BEGIN "
               "UPDATE bench_writes SET writes = writes + 1 WHERE table_name = 'llm_calls'; END");
  pool.execute("CREATE TRIGGER bench_call_updated AFTER UPDATE ON llm_calls BEGIN "
               "UPDATE bench_writes SET writes = writes + 1 WHERE table_name = 'llm_calls'; END");
  pool.execute("CREATE TRIGGER bench_run_updated AFTER UPDATE ON runs BEGIN "
               "UPDATE bench_writes SET writes = writes + 1 WHERE table_name = 'runs'; END");
}

// Zeroes the counters but keeps their rows, which the triggers need.
void reset_counts(sqlite::ConnectionPool& pool) { pool.execute("UPDATE bench_writes SET writes = 0"); }

// Flushes one snapshot per run; prints the spread of one flush and the rows per second.
void flush_all(storage::DatabaseManager& db, sqlite::ConnectionPool& pool, const char* label,
               const std::vector<storage::ActiveRunSnapshot>& snapshots, long long changed_calls) {
  // Makes the printed row counts cover this pass alone.
  reset_counts(pool);
  std::vector<double> times;
  times.reserve(snapshots.size());
  const auto start = Clock::now();
  for (const auto& snapshot : snapshots) {
    const auto one = Clock::now();
    db.flush_active_run_snapshot(snapshot);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - one).count());
  }
  // Taken before the sort, so the throughput covers the flushes and little else.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(times.begin(), times.end());
  // Picks from the sorted times by a truncated index, without interpolation: with 200 runs, 0.5
  // gives index 99 and 0.99 gives index 197. It needs at least one snapshot.
  const auto at = [&](double fraction) { return times[static_cast<std::size_t>(fraction * (times.size() - 1))]; };
  std::printf("%-44s median %8.3f ms   p90 %8.3f   p99 %8.3f   min %8.3f   max %8.3f   (n=%zu runs)\n", label,
              at(0.5), at(0.9), at(0.99), times.front(), times.back(), times.size());
  // The rate uses the caller's number of changed calls, not the trigger counts; the next line
  // prints the two side by side so that extra writes show.
  std::printf("%-44s %10.0f call rows/s   (%lld rows in %.3f s)\n", "  throughput", changed_calls / seconds,
              changed_calls, seconds);
  std::printf("%-44s %lld call rows for %lld changed, %lld run rows for %zu runs\n", "  rows written",
              count_of(pool, "llm_calls"), changed_calls, count_of(pool, "runs"), snapshots.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 100;
  std::string folder_pattern = (std::filesystem::temp_directory_path() / "tarnel-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the folder path can be read from the pattern only after
  // this call.
  if (mkdtemp(folder_pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder(folder_pattern);
  {
    sqlite::PoolOptions options;
    options.database_file = (folder / "runs.sqlite").string();
    options.sqlite_vec_path = sqlite::resolve_sqlite_vec_path();
    sqlite::ConnectionPool pool(options);
    // The backend is built on the bench's own pool, so the triggers and counters set up through
    // that pool see the facade's flushes. The lambdas hold the pool by reference, so it is
    // declared first and destroyed last.
    storage::DatabaseManager db(storage::BackendSelection{
        .configured_backend = [] { return std::string("sqlite"); },
        .build = [&pool](const std::string&) { return std::make_shared<sqlite::SQLiteBackend>(pool); },
        .reset_connections = [&pool](const std::string&) { pool.reset_connection(); },
    });
    pool.execute("INSERT INTO projects (project_id, name) VALUES ('project', 'Project')");
    for (int run = 0; run < runs; ++run) {
      db.add_run(run_id_of(run), run_id_of(run), std::string("2024-05-01 10:00:00"), "/work", "python agent.py",
                 tarnel::json::Value::object(), std::nullopt, std::string("project"), std::nullopt,
                 tarnel::json::Value::object());
    }
    count_writes(pool);

    std::vector<int> every_call(calls);
    for (int call = 0; call < calls; ++call) every_call[call] = call;
    std::vector<int> a_tenth;
    // Takes calls 0, 10, 20 and so on, which rounds up: 95 calls give 10 entries, not 9. That is
    // why the second pass passes a_tenth.size() as its count instead of dividing.
    for (int call = 0; call < calls; call += 10) a_tenth.push_back(call);

    std::printf("-- active-run flush: %d runs x %d calls, SQLite\n", runs, calls);
    std::vector<storage::ActiveRunSnapshot> snapshots;
    // All snapshots are built before flush_all starts its clock, so building them is not measured.
    for (int run = 0; run < runs; ++run) snapshots.push_back(snapshot_of(run, every_call, calls));
    flush_all(db, pool, "first flush of a run (every call new)", snapshots,
              static_cast<long long>(runs) * calls);

    snapshots.clear();
    for (int run = 0; run < runs; ++run) snapshots.push_back(snapshot_of(run, a_tenth, calls));
    flush_all(db, pool, "later flush (a tenth of the calls changed)", snapshots,
              static_cast<long long>(runs) * static_cast<long long>(a_tenth.size()));
    // Connections are closed, and the block ends the facade and the pool, before the folder with
    // the database file is deleted.
    pool.close_all_connections();
  }
  std::filesystem::remove_all(folder);
  return 0;
}

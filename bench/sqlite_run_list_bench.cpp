// Times the run list over a large SQLite store: fills a temporary database with
// 100,000 runs (metrics and tags on some) and reports the median time of the
// run-table reads the UI makes. Prints one line per query; asserts nothing.
//
//   sqlite_run_list_bench [runs=100000] [repetitions=20]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sqlite_bench_support.hpp"
#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/runs.hpp"

namespace sqlite = tarnel::storage::sqlite;
using Clock = std::chrono::steady_clock;
using tarnel::bench::report;

namespace {

// Everything is inserted inside a single pool.transaction call, with projects and their tags first
// because the runs and run_tags rows refer to their ids.
void fill(sqlite::ConnectionPool& pool, int total) {
  pool.transaction([&](sqlite::Connection& c) {
    for (int p = 0; p < 10; ++p) {
      const std::string project = "project-" + std::to_string(p);
      c.execute("INSERT INTO projects (project_id, name) VALUES (?, ?)", {project, project});
      for (int t = 0; t < 5; ++t) {
        c.execute("INSERT INTO project_tags (tag_id, project_id, name, color) VALUES (?, ?, ?, 'red')",
                  {project + "-tag-" + std::to_string(t), project, "tag " + std::to_string(t)});
      }
    }
    // Runs are dealt out to the ten projects by i % 10, so a fill of 100,000 gives project-3, the
    // one queried in main, the 10,000 runs whose number ends in 3.
    for (int i = 0; i < total; ++i) {
      const std::string run_id = "run-" + std::to_string(i);
      const std::string project = "project-" + std::to_string(i % 10);
      char timestamp[32];
      // Start times are UTC, 37 seconds apart from 2024-05-01 00:00:00, so a higher run number
      // means a newer run and 100,000 runs reach 2024-06-12. The LL suffix keeps the product out
      // of int arithmetic.
      const long long seconds = 1714521600LL + i * 37LL;
      std::time_t time = static_cast<std::time_t>(seconds);
      std::tm parts{};
      gmtime_r(&time, &parts);
      std::strftime(timestamp, sizeof timestamp, "%Y-%m-%d %H:%M:%S", &parts);
      // Each run is its own parent. Runtimes cycle through 0 to 48 seconds in steps of 0.5, the
      // label cycles through null, true and false, and the commit value cycles through c0 to c49.
      c.execute(
          "INSERT INTO runs (run_id, parent_run_id, project_id, name, timestamp, runtime_seconds, thumb_label, "
          "code_version_json, custom_metrics, graph_topology, environment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '{}', "
          "'{\"nodes\": [], \"edges\": []}', '{}')",
          {run_id, run_id, project, "Workflow run " + std::to_string(i), std::string(timestamp), (i % 97) * 0.5,
           i % 3 == 0 ? sqlite::SqlValue(nullptr) : sqlite::SqlValue(i % 3 == 1),
           "{\"short_commit_sha\": \"c" + std::to_string(i % 50) + "\"}"});
      if (i % 2 == 0) {
        c.execute("INSERT INTO run_metric_values (run_id, project_id, metric_key, metric_kind, float_value) "
                  "VALUES (?, ?, 'score', 'float', ?)",
                  {run_id, project, (i % 1000) / 10.0});
      }
      if (i % 5 == 0) {
        c.execute("INSERT INTO run_tags (run_id, tag_id) VALUES (?, ?)", {run_id, project + "-tag-" + std::to_string(i % 5)});
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, in which case the projects and tags are still
  // created but no runs.
  const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 20;
  tarnel::bench::TempSqliteStore store;
  sqlite::ConnectionPool& pool = store.pool();

  const auto fill_start = Clock::now();
  fill(pool, total);
  std::printf("filled %d runs in %.1f s\n", total,
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  const std::optional<std::string> project = std::string("project-3");
  // Builds the callable that report times. The filter, sort and count arguments are copied into
  // it, so it does not depend on the caller's temporaries or on page's own parameter staying
  // alive; pool and project are held by reference and live in main.
  const auto page = [&](const tarnel::json::Value& filters, const std::string& sort, const std::string& direction,
                        bool skip_count) {
    return [&, filters, sort, direction, skip_count] {
      // skip_count also picks the page: false asks for the first 50 rows with a count, true for
      // the 50 rows after them without one.
      sqlite::runs::query_runs_filtered(pool, project, {}, filters, sort, direction, 50, skip_count ? 50 : 0,
                                        std::nullopt, skip_count);
    };
  };
  using tarnel::json::Value;
  report("first page, newest first, with count", repetitions, page(Value::object(), "timestamp", "DESC", false));
  report("second page, newest first, no count", repetitions, page(Value::object(), "timestamp", "DESC", true));
  report("name contains, with count", repetitions, page(Value{{"name", "run 12"}}, "timestamp", "DESC", false));
  // Run 9341 is the first one stamped 2024-05-05 (four days are 345,600 seconds, and 9341 * 37 is
  // 345,617), so a fill that stops before it leaves this window empty.
  report("date window and label, with count", repetitions,
         page(Value{{"timestamp_from", "2024-05-05"}, {"timestamp_to", "2024-05-10"}, {"thumb_label", {"up"}}},
              "timestamp", "DESC", false));
  report("float metric range, with count", repetitions,
         page(Value{{"custom_metrics", {{"score", {{"kind", "float"}, {"min", 10}, {"max", 20}}}}}}, "timestamp",
              "DESC", false));
  report("sort by metric, with count", repetitions, page(Value::object(), "metric:score", "DESC", false));
  report("sort by tags, with count", repetitions, page(Value::object(), "tags", "ASC", false));
  report("sort by latency, with count", repetitions, page(Value::object(), "latency", "DESC", false));
  report("code version list, with count", repetitions,
         page(Value{{"code_version", {"c7", "c8"}}}, "timestamp", "DESC", false));
  return 0;
}

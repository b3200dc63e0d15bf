#pragma once
// What the SQLite store benchmarks share: a store in a temporary folder (removed
// at the end) and the median/max line of one timed query.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/sqlite/pool.hpp"

namespace tarnel::bench {

class TempSqliteStore {
 public:
  TempSqliteStore() : folder_(make_folder()), pool_(options(folder_)) {}
  ~TempSqliteStore() {
    pool_.close_all_connections();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  storage::sqlite::ConnectionPool& pool() { return pool_; }

 private:
  static std::filesystem::path make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  static storage::sqlite::PoolOptions options(const std::filesystem::path& folder) {
    storage::sqlite::PoolOptions options;
    options.database_file = (folder / "runs.sqlite").string();
    options.sqlite_vec_path = storage::sqlite::resolve_sqlite_vec_path();
    return options;
  }

  std::filesystem::path folder_;
  storage::sqlite::ConnectionPool pool_;
};

// Runs `query` `repetitions` times and prints its median and maximum.
template <class Query>
void report(const char* name, int repetitions, Query&& query) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    query();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %8.2f ms   max %8.2f ms\n", name, times[times.size() / 2], times.back());
}

}  // namespace tarnel::bench

// Times the dense prior search that runs on every prepared call with runtime
// priors: fills a temporary store with priors and their embeddings (several
// projects, one other cache key, some drafts) and reports the median time of a
// top-k query over one project. Prints one line per query; asserts nothing.
//
//   prior_search_bench [priors_per_project=5000] [dimensions=1024] [repetitions=20]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sqlite_bench_support.hpp"
#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/priors.hpp"

namespace sqlite = tarnel::storage::sqlite;
using Clock = std::chrono::steady_clock;
using tarnel::bench::report;

namespace {

// Normal draws scaled to length 1 give directions spread evenly over the sphere. The sum of
// squares is kept in double to limit rounding over many dimensions. The result is the raw bytes of
// the floats in the machine's own order, 4 per dimension, so 1024 dimensions make 4096 bytes.
std::vector<std::uint8_t> random_unit_vector(std::mt19937& random, int dimensions) {
  std::normal_distribution<float> normal;
  std::vector<float> values(static_cast<std::size_t>(dimensions));
  double norm = 0;
  for (float& value : values) {
    value = normal(random);
    norm += static_cast<double>(value) * value;
  }
  for (float& value : values) value = static_cast<float>(value / std::sqrt(norm));
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The fixed seed gives every execution the same data, and one transaction spares a commit per row.
// Prior ids repeat across the four projects, so a prior is identified by its id and project
// together.
void fill(sqlite::ConnectionPool& pool, int per_project, int dimensions) {
  std::mt19937 random(7);
  pool.transaction([&](sqlite::Connection& c) {
    for (int p = 0; p < 4; ++p) {
      const std::string project = "project-" + std::to_string(p);
      for (int i = 0; i < per_project; ++i) {
        const std::string prior = "prior-" + std::to_string(i);
        const std::string path = "area-" + std::to_string(i % 20) + "/";
        // One prior in ten is a draft: 500 of 5000.
        c.execute("INSERT INTO prior_records (prior_id, project_id, title, path, prior_status) VALUES (?, ?, ?, ?, ?)",
                  {prior, project, prior, path, i % 10 == 0 ? "draft" : "active"});
        // One in 25 gets the other cache key. Multiples of 50 are drafts as well, so of 5000
        // priors 4400 are both active and under "model".
        c.execute(
            "INSERT INTO prior_embeddings (prior_id, project_id, embedding_cache_key, embedding_source_hash, "
            "embedding) VALUES (?, ?, ?, 'h', ?)",
            {prior, project, i % 25 == 0 ? "old-model" : "model", random_unit_vector(random, dimensions)});
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int per_project = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int dimensions = argc > 2 ? std::atoi(argv[2]) : 1024;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 20;
  tarnel::bench::TempSqliteStore store;
  sqlite::ConnectionPool& pool = store.pool();

  const auto fill_start = Clock::now();
  fill(pool, per_project, dimensions);
  std::printf("filled 4 projects x %d priors of %d dimensions in %.1f s\n", per_project, dimensions,
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  // A different seed from fill's; with the same one, the query would equal the first stored
  // vector.
  std::mt19937 random(11);
  const auto query = random_unit_vector(random, dimensions);
  report("top 20 over the project", repetitions, [&] {
    sqlite::priors::query_prior_embedding_scores_query(pool, "project-2", "model", query, "", 20);
  });
  // Folder area-3/ holds priors 3, 23, 43 and so on, 250 of 5000. None of these is a draft or
  // under the other key.
  report("top 20 below one folder", repetitions, [&] {
    sqlite::priors::query_prior_embedding_scores_query(pool, "project-2", "model", query, "area-3/", 20);
  });
  return 0;
}

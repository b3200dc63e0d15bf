#pragma once
// Pools opened on a test's own temporary folder, with the real sqlite-vec.
#include <string>

#include "storage/sqlite/pool.hpp"
#include "support/temp_dir.hpp"

namespace tarnel::testing {

using TempFolder = TempDir;

inline std::string file_in(const TempDir& folder, const std::string& name) { return (folder / name).string(); }

inline storage::sqlite::PoolOptions test_pool_options(const TempDir& folder, std::size_t pool_size = 4) {
  storage::sqlite::PoolOptions options;
  options.database_file = file_in(folder, "db/runs.sqlite");
  options.pool_size = pool_size;
  options.sqlite_vec_path = storage::sqlite::resolve_sqlite_vec_path();
  return options;
}

}  // namespace tarnel::testing

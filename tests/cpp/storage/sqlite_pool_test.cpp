#include <gtest/gtest.h>

#include "storage/sqlite/pool.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::storage::sqlite {
namespace {

using testing::TempFolder;
using testing::test_pool_options;

TEST(SqlitePool, OpensWithWalAndSqliteVec) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder));
  auto row = pool.query_one("SELECT vec_version() AS version");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE((*row)["version"].is_string());
  EXPECT_EQ(pool.query_one("PRAGMA journal_mode")->front(), "wal");
}

}  // namespace
}  // namespace tarnel::storage::sqlite

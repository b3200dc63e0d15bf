/*
 * Tests the pool through what it lends: get_conn hands out a handle, and closing or destroying the
 * handle gives the connection back. The pool's own execute, query and transaction calls borrow a
 * connection for themselves, so with a pool of one they must not be made while the same thread
 * holds a handle. Tests about waiting and reuse therefore take size 1 and compare connection
 * addresses, while tests about what another connection sees take size 2.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage/sqlite/pool.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::storage::sqlite {
namespace {

using testing::TempFolder;
using testing::file_in;
using testing::test_pool_options;

TEST(SqlitePool, OpensWithWalSqliteVecAndNoSqlExtensionLoading) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder));
  auto row = pool.query_one("SELECT vec_version() AS version");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["version"].get<std::string>().substr(0, 1), "v");
  EXPECT_EQ((*pool.query_one("PRAGMA journal_mode"))["journal_mode"], "wal");
  EXPECT_EQ((*pool.query_one("PRAGMA busy_timeout"))["timeout"], 30000);
  EXPECT_EQ((*pool.query_one("PRAGMA foreign_keys"))["foreign_keys"], 0);
  // The loader was switched on through the C API only, and off again.
  EXPECT_THROW(pool.query_one("SELECT load_extension('/nonexistent/lib.so')"), SqliteError);
}

TEST(SqlitePool, RefusesRelativeOrMissingSqliteVec) {
  TempFolder folder;
  PoolOptions relative = test_pool_options(folder);
  relative.sqlite_vec_path = "vec0.so";
  EXPECT_THROW(ConnectionPool(relative).get_conn(), std::runtime_error);
  PoolOptions missing = test_pool_options(folder);
  missing.sqlite_vec_path = file_in(folder, "missing/vec0.so");
  EXPECT_THROW(ConnectionPool(missing).get_conn(), SqliteError);
}

TEST(SqlitePool, PoolSizeSetting) {
  // A null `raw` stands for an unset variable, a null `warning` for a case that must give none.
  struct Case {
    const char* raw;
    std::size_t size;
    const char* warning;
  };
  // Text that is no number falls back to 8, while a number below 1 is raised to 1. The last case
  // shows that a value containing a single quote is reported in double quotes.
  const Case cases[] = {
      {nullptr, 8, nullptr},
      {"abc", 8, "Invalid TARNEL_SQLITE_POOL_SIZE='abc'; falling back to 8"},
      {"0", 1, "Non-positive TARNEL_SQLITE_POOL_SIZE='0'; using 1 instead"},
      {"-3", 1, "Non-positive TARNEL_SQLITE_POOL_SIZE='-3'; using 1 instead"},
      {"3", 3, nullptr},
      {"it's", 8, "Invalid TARNEL_SQLITE_POOL_SIZE=\"it's\"; falling back to 8"},
  };
  for (const Case& c : cases) {
    const PoolSizeSetting setting = parse_pool_size(c.raw);
    EXPECT_EQ(setting.size, c.size) << (c.raw ? c.raw : "unset");
    if (c.warning) {
      // A missing warning becomes an empty string, so it shows up as a failed comparison and not
      // as an exception.
      EXPECT_EQ(setting.warning.value_or(""), c.warning);
    } else {
      EXPECT_FALSE(setting.warning.has_value());
    }
  }
}

TEST(SqlitePool, FullPoolMakesTheNextBorrowerWaitForTheSameConnection) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder, 1));
  PooledConnection first = pool.get_conn();
  Connection* lent = &first.connection();
  std::atomic<bool> borrowed{false};
  Connection* second_connection = nullptr;
  std::thread second([&] {
    PooledConnection handle = pool.get_conn();
    second_connection = &handle.connection();
    borrowed = true;
  });
  // Gives the thread time to reach get_conn. A thread that starts late cannot fail the check, as
  // the flag is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(borrowed.load());
  first.close();
  // second_connection is a plain pointer, so it may be read only after the join.
  second.join();
  EXPECT_TRUE(borrowed.load());
  EXPECT_EQ(second_connection, lent);
}

TEST(SqlitePool, HandleGivesBackOnceAndRefusesUseAfterwards) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder, 1));
  PooledConnection handle = pool.get_conn();
  handle.close();
  handle.close();  // a second close does nothing
  try {
    handle->execute("SELECT 1");
    FAIL() << "a released handle ran a statement";
  } catch (const ProgrammingError& error) {
    EXPECT_STREQ(error.what(), "Cannot operate on a released pooled SQLite connection.");
  }
  // Given back once: two borrowers in turn still get the one connection.
  { PooledConnection a = pool.get_conn(); }
  PooledConnection b = pool.get_conn();
  EXPECT_FALSE(b.released());
}

TEST(SqlitePool, CloseAllLeavesLentHandlesWorkingAndClosesThemOnReturn) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder, 1));
  PooledConnection old_handle = pool.get_conn();
  Connection* old_connection = &old_handle.connection();
  // Connections that are lent out stay open. They no longer belong to the pool, which affects only
  // what happens when they come back.
  pool.close_all_connections();
  // The pool counts from zero again: a new borrower opens at once.
  PooledConnection fresh = pool.get_conn();
  EXPECT_NE(&fresh.connection(), old_connection);
  EXPECT_EQ((*old_handle->query_one("SELECT 2 AS two"))["two"], 2);
  // The old connection must be closed here and not kept for lending. Otherwise the last borrower
  // could receive it in place of the fresh one.
  old_handle.close();
  Connection* fresh_connection = &fresh.connection();
  fresh.close();
  PooledConnection again = pool.get_conn();
  EXPECT_EQ(&again.connection(), fresh_connection);
}

TEST(SqlitePool, UncommittedWriteIsRolledBackOnGiveBack) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder, 2));
  pool.execute("CREATE TABLE notes (text TEXT)");
  {
    PooledConnection handle = pool.get_conn();
    handle->execute("INSERT INTO notes VALUES ('lost')");
    // The handle is destroyed with this transaction still open, so giving it back has to roll the
    // insert back.
    EXPECT_TRUE(handle->in_transaction());
  }
  // Another connection can write at once: nothing holds the write lock.
  PooledConnection other_a = pool.get_conn();
  // Both connections are held at once, so one of them is the connection that ran the lost insert.
  // The single row counted at the end is `kept`.
  PooledConnection other_b = pool.get_conn();
  other_b->execute("INSERT INTO notes VALUES ('kept')");
  other_b->commit();
  EXPECT_EQ(other_a->query_all("SELECT text FROM notes").size(), 1u);
}

TEST(SqlitePool, WritesOpenOneTransactionUntilCommitReadsDoNot) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder, 2));
  pool.execute("CREATE TABLE counter (n INTEGER)");
  PooledConnection writer = pool.get_conn();
  writer->query_all("SELECT * FROM counter");
  EXPECT_FALSE(writer->in_transaction());
  writer->execute("INSERT INTO counter VALUES (1)");
  // Leading blanks and comments must not hide that this is a write. It joins the transaction
  // opened by the insert.
  writer->execute("  -- a comment first\n UPDATE counter SET n = 2");
  EXPECT_TRUE(writer->in_transaction());
  // `writer` is still lent, so the pool reads through its second connection, which sees committed
  // data only.
  EXPECT_EQ(pool.query_all("SELECT n FROM counter").size(), 0u);  // not visible before commit
  writer->commit();
  EXPECT_EQ((*pool.query_one("SELECT n FROM counter"))["n"], 2);
}

TEST(SqlitePool, TransactionCommitsOrRollsBackAndRethrows) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder, 1));
  pool.execute("CREATE TABLE t (n INTEGER)");
  // The callback's result is passed through: execute returns the number of changed rows, here 1.
  const int returned = pool.transaction([](Connection& c) { return c.execute("INSERT INTO t VALUES (1)"); });
  EXPECT_EQ(returned, 1);
  EXPECT_THROW(pool.transaction([](Connection& c) {
                 c.execute("INSERT INTO t VALUES (2)");
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(pool.query_all("SELECT n FROM t").size(), 1u);
}

TEST(SqlitePool, ValuesComeBackByStorageClass) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder, 1));
  // Declared types do not decide: the stored value's class does.
  pool.execute("CREATE TABLE v (a INTEGER, b, c REAL, d BLOB, e TEXT)");
  // Text that is no number stays text even in an INTEGER column, so `a` comes back as a string.
  // `b` has no declared type and keeps its integer.
  pool.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?)", {"x", 7, 2.5, Blob{0, 255}, nullptr});
  const Row row = *pool.query_one("SELECT * FROM v");
  EXPECT_EQ(row["a"], "x");
  EXPECT_TRUE(row["b"].is_number_integer());
  EXPECT_TRUE(row["c"].is_number_float());
  ASSERT_TRUE(row["d"].is_binary());
  EXPECT_EQ(row["d"].get_binary(), (Blob{0, 255}));
  EXPECT_TRUE(row["e"].is_null());
  EXPECT_EQ((*pool.query_one("SELECT ? AS n", {std::size_t{3}}))["n"], 3);
  // The largest unsigned value does not fit SQLite's signed 64-bit integer and is refused, not
  // wrapped to -1.
  EXPECT_THROW(SqlValue(~0ULL), std::out_of_range);
}

TEST(SqlitePool, SchemaPassRunsAgainOnTheFirstConnectionAfterReset) {
  TempFolder folder;
  ConnectionPool pool(test_pool_options(folder, 2));
  // The missing table is the marker: only another schema pass can bring it back together with its
  // `local` row.
  pool.execute("DROP TABLE orgs");
  pool.reset_connection();
  PooledConnection first = pool.get_conn();
  EXPECT_TRUE(first->query_one("SELECT 1 FROM orgs WHERE org_id = 'local'").has_value());
  first->execute("DROP TABLE orgs");
  // A second connection opened meanwhile runs no pass.
  PooledConnection second = pool.get_conn();
  EXPECT_FALSE(second->query_one("SELECT 1 FROM sqlite_master WHERE name = 'orgs'").has_value());
}

TEST(SqlitePool, JournalSwitchRetriesWhileLockedThenFailsAndFreesTheSlot) {
  TempFolder folder;
  PoolOptions options = test_pool_options(folder, 1);
  // The holder opens the file before any pool exists, so the test has to create the folder itself.
  std::filesystem::create_directories(folder.path() / "db");
  Connection holder = Connection::open(options.database_file, std::chrono::milliseconds(0));
  // With a rollback journal an exclusive lock keeps out readers as well, so the pool cannot switch
  // the file to WAL while the holder's transaction is open.
  holder.query_all("PRAGMA journal_mode=DELETE");
  holder.execute("CREATE TABLE busy (n INTEGER)");
  holder.execute_script("BEGIN EXCLUSIVE; INSERT INTO busy VALUES (1);");

  // Short waits per try and a total of 0.3 seconds leave room for several tries while the test
  // stays quick.
  options.busy_timeout = std::chrono::milliseconds(20);
  options.journal_switch_retry.total = std::chrono::duration<double>(0.3);
  ConnectionPool pool(options);
  try {
    pool.get_conn();
    FAIL() << "opening succeeded while the file was locked";
  } catch (const SqliteError& error) {
    EXPECT_TRUE(error.is_lock_error()) << error.what();
  }
  // Ends the exclusive transaction, so the next opening can switch the journal mode.
  holder.commit();
  // The failed opening gave its slot back: a pool of one can open again.
  PooledConnection handle = pool.get_conn();
  EXPECT_EQ((*handle->query_one("PRAGMA journal_mode"))["journal_mode"], "wal");
}

}  // namespace
}  // namespace tarnel::storage::sqlite

#pragma once
// One SQLite connection with the transaction behaviour the store relies on.
//
// A data-changing statement (INSERT, UPDATE, DELETE, REPLACE, or a WITH ... that
// writes) opens a transaction when none is open, and the transaction lasts until
// `commit` or `rollback`. Reads and schema statements open none and run in
// autocommit. So several writes followed by one `commit` are atomic, and a write
// without a commit is not yet durable. BEGIN is issued right before the first
// write, never earlier: in WAL mode a transaction that starts by reading can fail
// its first write with SQLITE_BUSY without waiting for the busy timeout.
//
// Not thread-safe: a connection is used by one thread at a time (the pool lends
// it to one borrower). Prepared statements are cached per connection.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/sql_value.hpp"
#include "storage/sqlite/sqlite_error.hpp"

struct sqlite3;

namespace tarnel::storage::sqlite {

class Connection {
 public:
  // Opens (creating when missing) the file at `path` for reading and writing,
  // with the given busy timeout. Throws SqliteError when the file cannot be opened.
  static Connection open(const std::string& path, std::chrono::milliseconds busy_timeout);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // finalizes cached statements and closes; an open transaction is rolled back by SQLite

  // Runs one statement to its end. Returns the number of rows it changed
  // (sqlite3_changes) for a data-changing statement, else 0. Throws SqliteError.
  int execute(std::string_view sql, const Params& params = {});
  // Runs one statement and returns every row it yields, or the first (none when
  // it yields nothing). Throws SqliteError.
  std::vector<Row> query_all(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // Runs several ';'-separated statements without parameters, each in
  // autocommit unless a transaction is open (no implicit BEGIN).
  void execute_script(std::string_view sql);

  // Ends the open transaction; both do nothing when none is open.
  void commit();
  void rollback();
  bool in_transaction() const;

  // Runs `BEGIN IMMEDIATE` unless a transaction is open: for operations that
  // read and then write and must not interleave with another writer.
  void begin_immediate();

  long long last_insert_rowid() const;
  const std::string& path() const { return path_; }
  sqlite3* raw() const { return db_; }

 private:
  struct StatementCache;
  Connection(sqlite3* db, std::string path);
  void close() noexcept;
  template <class OnRow>
  int run(std::string_view sql, const Params& params, OnRow&& on_row);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::unique_ptr<StatementCache> cache_;
};

// Runs the statement `sql` while it fails with a lock error (SQLITE_BUSY or
// SQLITE_LOCKED) and `total` has not passed since the first try, sleeping
// `first_delay`, then each delay times `factor`, at most `longest_delay`.
// Any other error, or a lock error after the deadline, propagates.
struct LockRetry {
  std::chrono::duration<double> total{30.0};
  std::chrono::duration<double> first_delay{0.05};
  double factor = 1.5;
  std::chrono::duration<double> longest_delay{0.5};
};
std::vector<Row> query_with_lock_retry(Connection& connection, std::string_view sql, const LockRetry& retry);

}  // namespace tarnel::storage::sqlite

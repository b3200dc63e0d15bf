#pragma once
// The bounded pool of SQLite connections that every SQLite store operation
// borrows from.
//
// Opening a connection makes the first-run demo copy when the file is missing,
// switches the file to the write-ahead journal (retrying while another process
// holds it locked), sets a 30 s busy timeout, synchronous=NORMAL and
// recursive_triggers=ON (so a replacing INSERT fires the DELETE triggers that keep
// project run counts), loads the sqlite-vec extension from its absolute path
// (extension loading is enabled through the C API only for that one load, so SQL
// `load_extension()` is never reachable), and runs the schema pass once per file
// and pool (again after `reset_connection`).
//
// Borrowers wait without a time-out while every connection is lent. Never borrow
// a second connection on a thread that already holds one (with a pool of one
// that deadlocks), and never hold a handle across an HTTP or model call.
//
// The process has one pool (`default_pool()`), built from the process constants.
// Tests build their own pools on a folder of their own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/demo_seed.hpp"

namespace tarnel::storage::sqlite {

inline constexpr const char* DATABASE_FILE_NAME = "runs.sqlite";
inline constexpr std::size_t DEFAULT_POOL_SIZE = 8;

struct PoolOptions {
  std::string database_file;                // the SQLite file (its folder is created when missing)
  std::size_t pool_size = DEFAULT_POOL_SIZE;  // at least 1
  std::string sqlite_vec_path;              // absolute path of the sqlite-vec loadable library
  std::optional<DemoSeedSource> demo_seed;  // none: a missing file starts empty
  std::chrono::milliseconds busy_timeout{30000};
  LockRetry journal_switch_retry{};         // retry of "PRAGMA journal_mode=WAL"
};

class ConnectionPool;

// What a borrower holds: a lent connection, given back exactly once, when
// `close()` is called or the handle is destroyed, whichever comes first. Every
// other operation is forwarded to the connection through `->`; after the
// connection went back, it throws ProgrammingError "Cannot operate on a released
// pooled SQLite connection.". Move-only; belongs to one borrower (one thread at a
// time). The pool must outlive its handles.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  // Gives the connection back (rolling back a transaction left open); a second
  // call does nothing. The connection stays open in the pool.
  void close() noexcept;
  bool released() const { return connection_ == nullptr; }

  Connection& connection();  // throws ProgrammingError when released
  Connection* operator->() { return &connection(); }

 private:
  friend class ConnectionPool;
  PooledConnection(ConnectionPool* pool, Connection* connection, std::size_t generation)
      : pool_(pool), connection_(connection), generation_(generation) {}

  ConnectionPool* pool_ = nullptr;
  Connection* connection_ = nullptr;
  std::size_t generation_ = 0;
};

// Thread-safe: every member may be called from any thread.
class ConnectionPool {
 public:
  explicit ConnectionPool(PoolOptions options);
  // Closes the idle connections. Every handle must have been given back.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Borrows a connection, waiting as long as it takes while all are lent.
  // Throws what opening a new connection threw (demo copy, file, journal switch
  // after the retry, sqlite-vec, schema pass); the slot is then given back.
  PooledConnection get_conn();

  // Runs `body(Connection&)` on a borrowed connection and commits when it
  // returns; when it throws, rolls back and rethrows. Returns what `body` returns.
  template <class Body>
  decltype(auto) transaction(Body&& body);

  // Each borrows a connection for the one statement. `execute` commits it and
  // returns the number of rows it changed.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  std::vector<Row> query_all(std::string_view sql, const Params& params = {});
  int execute(std::string_view sql, const Params& params = {});

  // Closes every idle connection, forgets the lent ones (they are closed when
  // given back and keep working until then) and starts a new generation, so up
  // to `pool_size` new connections may open at once; the next opened connection
  // runs the schema pass again. `clear_connections` and `reset_connection` are
  // the same operation under the names their callers use.
  void close_all_connections();
  void clear_connections() { close_all_connections(); }
  void reset_connection() { close_all_connections(); }

  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  struct Entry {
    std::unique_ptr<Connection> connection;
    std::size_t generation = 0;
    std::string real_path;
  };

  std::unique_ptr<Connection> open_connection(const std::string& real_path);
  void give_back(Connection* connection) noexcept;

  PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Entry> idle_;                          // a stack: the last given back is lent first
  std::unordered_map<Connection*, Entry> lent_;
  // Connections lent before a close-all: no longer counted, closed when given back.
  std::unordered_map<Connection*, std::unique_ptr<Connection>> orphans_;
  std::size_t open_count_ = 0;                      // current-generation connections idle, lent or opening
  std::size_t generation_ = 0;

  std::mutex schema_mutex_;
  std::set<std::string> schema_created_;            // real paths whose schema pass ran in this generation

  std::mutex seed_mutex_;                           // one thread at a time runs the demo copy
};

template <class Body>
decltype(auto) ConnectionPool::transaction(Body&& body) {
  PooledConnection handle = get_conn();
  Connection& connection = handle.connection();
  try {
    if constexpr (std::is_void_v<decltype(body(connection))>) {
      body(connection);
      connection.commit();
    } else {
      decltype(auto) result = body(connection);
      connection.commit();
      return result;
    }
  } catch (...) {
    connection.rollback();
    throw;
  }
}

// Reads TARNEL_SQLITE_POOL_SIZE: unset gives 8; text that is not a whole number
// gives 8 with the warning "Invalid TARNEL_SQLITE_POOL_SIZE=%r; falling back to 8";
// a value below 1 gives 1 with "Non-positive TARNEL_SQLITE_POOL_SIZE=%r; using 1
// instead" (%r: the raw value in Python's quoted form).
struct PoolSizeSetting {
  std::size_t size = DEFAULT_POOL_SIZE;
  std::optional<std::string> warning;
};
PoolSizeSetting parse_pool_size(const char* raw_value);

// The sqlite-vec library: TARNEL_SQLITE_VEC_PATH when set (it must be absolute),
// else ".deps/lib/vec0.so" of the source tree that bootstrap fills. Throws
// std::runtime_error when the variable holds a relative path.
std::string resolve_sqlite_vec_path();

// The options of the process's pool: "runs.sqlite" in TARNEL_DB_PATH, the pool
// size from the environment (warnings go to the console logger "Tarnel"),
// sqlite-vec as resolved above and the packaged demo database.
PoolOptions default_pool_options();

// The process's pool, built on first use and never destroyed.
ConnectionPool& default_pool();

}  // namespace tarnel::storage::sqlite

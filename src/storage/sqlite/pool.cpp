/*
 * Lends a bounded number of SQLite connections to borrowers and takes them back through move-only
 * handles. A borrow reuses an idle connection, opens a new one while the count is below the limit,
 * or waits; the handle's close or destruction rolls back and returns the connection. One mutex
 * guards the idle stack, the lent and orphaned maps, the open count and the generation, while slow
 * work such as opening, rolling back and closing runs outside it. A close-all raises the
 * generation, which is how an opening already under way learns that its slot no longer exists.
 */
#include "storage/sqlite/pool.hpp"

#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "storage/sqlite/schema.hpp"

namespace tarnel::storage::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReleasedMessage = "Cannot operate on a released pooled SQLite connection.";

// The file's real path (links resolved); the file need not exist yet.
std::string real_path_of(const std::string& file) { return paths::real_path(file).string(); }

// Callers move connections into a local vector under the pool mutex and call this after releasing
// it, so a slow close does not hold up other borrowers.
void close_quietly(std::vector<std::unique_ptr<Connection>>& connections) noexcept {
  // Closing finalizes statements and releases the file; SQLite reports nothing
  // we could act on here, so a failure shows only as a warning.
  for (auto& connection : connections) {
    try {
      connection.reset();
    } catch (const std::exception& error) {
      logging::console_logger()->warn(std::string("Error closing SQLite connection: ") + error.what());
    }
  }
  connections.clear();
}

// Every new connection needs this, because SQLite registers an extension's functions per
// connection. The path check comes first, so a relative path fails before the loader is enabled.
void load_sqlite_vec(Connection& connection, const std::string& library) {
  if (library.empty() || !fs::path(library).is_absolute()) {
    throw std::runtime_error("The sqlite-vec extension must be given by an absolute path, not '" + library + "'");
  }
  sqlite3* db = connection.raw();
  // Enables the C API loader only; SQL load_extension() stays unavailable.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK) {
    throw SqliteError(sqlite3_errcode(db), sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  char* message = nullptr;
  const int rc = sqlite3_load_extension(db, library.c_str(), nullptr, &message);
  // Runs before the result is checked, so that a failed load also leaves the loader switched off.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) {
    // The text is copied before sqlite3_free releases SQLite's buffer; when SQLite gave no
    // message, the generic text for the code stands in.
    const std::string reason = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    // The low byte of an extended result code is its primary code: 266 (SQLITE_IOERR_READ) & 0xff
    // gives 10 (SQLITE_IOERR).
    throw SqliteError(rc & 0xff, rc, "Cannot load the sqlite-vec extension from " + library + ": " + reason);
  }
}

}  // namespace

// ---- PooledConnection ----

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)),
      generation_(other.generation_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before the members are overwritten;
    // otherwise it would stay lent for good and use up a slot.
    close();
    pool_ = std::exchange(other.pool_, nullptr);
    connection_ = std::exchange(other.connection_, nullptr);
    generation_ = other.generation_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { close(); }

void PooledConnection::close() noexcept {
  // Clearing the pointer first makes a second close, or the destructor after a close, find null
  // and do nothing.
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection != nullptr) pool_->give_back(connection);
}

Connection& PooledConnection::connection() {
  if (connection_ == nullptr) throw ProgrammingError(kReleasedMessage);
  return *connection_;
}

// ---- ConnectionPool ----

ConnectionPool::ConnectionPool(PoolOptions options) : options_(std::move(options)) {
  // With a size of 0 the open count could never be below the limit, and every borrower would wait
  // forever.
  if (options_.pool_size < 1) options_.pool_size = 1;
}

ConnectionPool::~ConnectionPool() {
  std::vector<std::unique_ptr<Connection>> closing;
  for (auto& entry : idle_) closing.push_back(std::move(entry.connection));
  idle_.clear();
  close_quietly(closing);
}

PooledConnection ConnectionPool::get_conn() {
  while (true) {
    // Resolved again on each round and before the lock is taken, so a link that now points to
    // another file is noticed and the file system is not touched under the mutex.
    const std::string real_path = real_path_of(options_.database_file);
    std::vector<std::unique_ptr<Connection>> stale;
    std::optional<Entry> taken;
    std::size_t opening_generation = 0;
    {
      std::unique_lock lock(mutex_);
      while (!idle_.empty()) {
        Entry entry = std::move(idle_.back());
        idle_.pop_back();
        if (entry.generation != generation_ || entry.real_path != real_path) {
          // An idle connection to another real path frees its slot here, so the same call can open
          // a replacement even when the pool was full.
          --open_count_;
          stale.push_back(std::move(entry.connection));
          continue;
        }
        taken = std::move(entry);
        break;
      }
      if (taken) {
        Connection* raw = taken->connection.get();
        const std::size_t generation = taken->generation;
        // The map takes over ownership while the handle gets just the raw pointer, which stays
        // valid because the Connection object itself does not move.
        lent_.emplace(raw, std::move(*taken));
        lock.unlock();
        close_quietly(stale);
        return PooledConnection(this, raw, generation);
      }
      if (open_count_ < options_.pool_size) {
        // The slot is reserved before the lock is released, so openings can run in parallel
        // without passing the limit: with a size of 8 and 7 open, this caller makes it 8 and the
        // next one waits.
        ++open_count_;
        opening_generation = generation_;
      } else {
        // A wake-up promises nothing, since another thread may have taken the connection first.
        // The loop therefore starts over and checks everything again.
        available_.wait(lock);
        lock.unlock();
        close_quietly(stale);
        continue;
      }
    }
    close_quietly(stale);

    std::unique_ptr<Connection> opened;
    try {
      opened = open_connection(real_path);
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        // A close-all has already set the count to 0, so giving back a slot of an older generation
        // would wrap the unsigned count around.
        if (opening_generation == generation_) --open_count_;
      }
      available_.notify_one();
      throw;
    }

    std::unique_lock lock(mutex_);
    if (opening_generation != generation_) {
      // A close-all happened while this one was opening: its slot is gone.
      lock.unlock();
      available_.notify_one();
      std::vector<std::unique_ptr<Connection>> discard;
      discard.push_back(std::move(opened));
      close_quietly(discard);
      continue;
    }
    Connection* raw = opened.get();
    lent_.emplace(raw, Entry{std::move(opened), opening_generation, real_path});
    return PooledConnection(this, raw, opening_generation);
  }
}

void ConnectionPool::give_back(Connection* connection) noexcept {
  try {
    // Done before the mutex is taken, while this thread is still the connection's sole user. A
    // failure is only logged here; the transaction check below decides whether the connection can
    // be reused.
    connection->rollback();
  } catch (const std::exception& error) {
    logging::console_logger()->warn(std::string("Error rolling back a pooled SQLite connection: ") + error.what());
  }
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    auto found = lent_.find(connection);
    if (found == lent_.end()) {
      // Forgotten by a close-all: nobody counts it any more. The handle owned
      // nothing, so the connection was kept alive by `orphans_`.
      auto orphan = orphans_.find(connection);
      if (orphan != orphans_.end()) {
        closing.push_back(std::move(orphan->second));
        orphans_.erase(orphan);
      }
    } else {
      Entry entry = std::move(found->second);
      lent_.erase(found);
      if (entry.generation != generation_) {
        --open_count_;
        closing.push_back(std::move(entry.connection));
      } else if (connection->in_transaction()) {
        // The rollback failed: never lend a connection with an open transaction.
        --open_count_;
        closing.push_back(std::move(entry.connection));
      } else {
        idle_.push_back(std::move(entry));
      }
    }
  }
  // A returned connection and a freed slot both let one waiter go on, so a single wake-up is
  // enough.
  available_.notify_one();
  close_quietly(closing);
}

void ConnectionPool::close_all_connections() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : idle_) closing.push_back(std::move(entry.connection));
    idle_.clear();
    // Ownership moves to the orphans, so handles still out keep a working connection until they
    // give it back.
    for (auto& [raw, entry] : lent_) orphans_.emplace(raw, std::move(entry.connection));
    lent_.clear();
    open_count_ = 0;
    ++generation_;
  }
  available_.notify_all();
  close_quietly(closing);
  std::lock_guard schema_lock(schema_mutex_);
  schema_created_.clear();
}

std::unique_ptr<Connection> ConnectionPool::open_connection(const std::string& real_path) {
  const std::string& file = options_.database_file;
  if (options_.demo_seed) {
    std::lock_guard seed_lock(seed_mutex_);
    // Has to run before the file is opened, because opening would leave an empty database where
    // the demo copy belongs.
    ensure_default_sqlite_seed(file, *options_.demo_seed);
  }
  const fs::path folder = fs::path(file).parent_path();
  if (!folder.empty()) fs::create_directories(folder);

  auto connection = std::make_unique<Connection>(Connection::open(file, options_.busy_timeout));
  connection->execute("PRAGMA busy_timeout=" + std::to_string(options_.busy_timeout.count()));
  // The busy timeout is set before this switch, and the retry covers a lock that still gets
  // through.
  query_with_lock_retry(*connection, "PRAGMA journal_mode=WAL", options_.journal_switch_retry);
  connection->execute("PRAGMA synchronous=NORMAL");
  connection->execute("PRAGMA recursive_triggers=ON");
  load_sqlite_vec(*connection, options_.sqlite_vec_path);

  // Held during the schema pass, so a second thread opening the same file waits until the tables
  // exist. The path is recorded only after success; if the pass throws, the next opening tries
  // again.
  std::lock_guard schema_lock(schema_mutex_);
  if (schema_created_.count(real_path) == 0) {
    init_db(*connection);
    schema_created_.insert(real_path);
  }
  return connection;
}

std::optional<Row> ConnectionPool::query_one(std::string_view sql, const Params& params) {
  PooledConnection handle = get_conn();
  return handle->query_one(sql, params);
}

std::vector<Row> ConnectionPool::query_all(std::string_view sql, const Params& params) {
  PooledConnection handle = get_conn();
  return handle->query_all(sql, params);
}

int ConnectionPool::execute(std::string_view sql, const Params& params) {
  PooledConnection handle = get_conn();
  // If the statement or the commit throws, the handle's destructor rolls back while returning the
  // connection.
  const int changed = handle->execute(sql, params);
  handle->commit();
  return changed;
}

}  // namespace tarnel::storage::sqlite

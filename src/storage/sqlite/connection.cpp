/*
 * Wraps one SQLite handle with cached prepared statements, typed binding and rows returned as JSON
 * objects. Execute and the query methods pass through run, which looks up or prepares the
 * statement, binds, opens a transaction for a data change if none is open, and steps to the end.
 * That transaction stays open until the caller commits or rolls back. Failures become exceptions
 * carrying SQLite's primary and extended codes, which query_with_lock_retry uses to tell lock
 * conflicts from other errors.
 */
#include "storage/sqlite/connection.hpp"

#include <sqlite3.h>

#include <cctype>
#include <thread>
#include <unordered_map>

namespace tarnel::storage::sqlite {
namespace {

// On reaching this size the whole cache is emptied, not just its oldest entry.
constexpr std::size_t kStatementCacheLimit = 128;

// Must be called before another SQLite call on the handle, since the message describes the latest
// one. The low byte of a code is its primary code: 517 (a busy snapshot) & 0xff gives 5,
// SQLITE_BUSY. Statement text beyond 120 bytes is cut and marked with dots.
[[noreturn]] void throw_error(sqlite3* db, int code, std::string_view context = {}) {
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (!context.empty()) {
    constexpr std::size_t kShown = 120;
    message += " (in: " + std::string(context.substr(0, kShown)) + (context.size() > kShown ? "...)" : ")");
  }
  throw SqliteError(code & 0xff, extended, message);
}

// The cast matters because isspace is undefined for negative values, which bytes of non-ASCII text
// can be where char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where the text after leading blanks and comments begins.
std::size_t skip_blanks_and_comments(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (is_space(sql[i])) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      // A comment that never closes runs to the end of the text. For " -- x\nSELECT" the blank
      // moves i to 1, the newline is found at 5, and the result is 6.
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// The first keyword of a statement, upper-cased, after blanks and comments.
std::string first_keyword(std::string_view sql) {
  std::size_t i = skip_blanks_and_comments(sql);
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) != 0) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return word;
}

// Whether the statement changes data and so opens a transaction when none is
// open (Python's legacy transaction rule, plus common table expressions that write).
bool opens_transaction(std::string_view sql, sqlite3_stmt* statement) {
  const std::string keyword = first_keyword(sql);
  if (keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "REPLACE") return true;
  // A WITH statement may read or write, so SQLite's own read-only check decides. Other statements,
  // such as CREATE TABLE, open no transaction here and commit by themselves when none is open.
  return keyword == "WITH" && sqlite3_stmt_readonly(statement) == 0;
}

void bind(sqlite3* db, sqlite3_stmt* statement, const Params& params, std::string_view sql) {
  // Checked before anything is bound, because SQLite would treat an unbound parameter as NULL
  // without complaint.
  const int expected = sqlite3_bind_parameter_count(statement);
  if (expected != static_cast<int>(params.size())) {
    throw ProgrammingError("Incorrect number of bindings supplied. The current statement uses " +
                           std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                           " supplied.");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1.
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            rc = sqlite3_bind_null(statement, index);
          } else if constexpr (std::is_same_v<T, long long>) {
            rc = sqlite3_bind_int64(statement, index, value);
          } else if constexpr (std::is_same_v<T, double>) {
            rc = sqlite3_bind_double(statement, index, value);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on
            // how long params lives. The explicit length keeps zero bytes inside the text.
            rc = sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            rc = sqlite3_bind_blob64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT);
          }
        },
        params[i].storage());
    if (rc != SQLITE_OK) throw_error(db, rc, sql);
  }
}

json::Value column_value(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      return json::Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, index)));
    case SQLITE_FLOAT:
      return json::Value(sqlite3_column_double(statement, index));
    case SQLITE_TEXT: {
      // The text is fetched before its length, so that the length refers to the UTF-8 form. The
      // bytes belong to SQLite and last only until the next step, hence the copy.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      return json::Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index))));
    }
    case SQLITE_BLOB: {
      // An empty blob may come as a null pointer with size 0; the range is then empty and the
      // result is an empty binary value, not null.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
      return json::Value::binary(Blob(data, data + size));
    }
    default:
      return json::Value(nullptr);
  }
}

}  // namespace

// Owns the prepared statements, keyed by exact SQL text, so texts differing in a single blank take
// two entries. It has no finalizing destructor; Connection::close must call clear.
struct Connection::StatementCache {
  struct Cached {
    sqlite3_stmt* statement;
    bool opens_transaction;
  };
  std::unordered_map<std::string, Cached> statements;

  // Invalidates every statement handed out, so none may be in use.
  void clear() noexcept {
    for (auto& [sql, cached] : statements) sqlite3_finalize(cached.statement);
    statements.clear();
  }
};

namespace {

// A cached statement in use: reset and unbound when the call ends.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  // Without the reset a statement left midway would keep its read lock, and a reset alone keeps
  // the bound values. The reset's result can be ignored: it repeats a step error that has already
  // been thrown.
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

}  // namespace

Connection Connection::open(const std::string& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking for this handle, so two threads must not use the
  // connection at once. A missing file is created.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message and code are read
    // first, because closing the handle destroys them.
    const std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(rc & 0xff, extended, "Cannot open SQLite database " + path + ": " + reason);
  }
  // From here on result codes may be extended ones, which is why errors are masked to their low
  // byte.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  return Connection(db, path);
}

Connection::Connection(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), cache_(std::make_unique<StatementCache>()) {}

// The source is left with a null handle, so its destructor closes nothing; it must not run SQL
// afterwards.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The current handle is closed before it is overwritten, which would otherwise leak it. The
    // self-check prevents a self-move from closing the only handle.
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (db_ == nullptr) return;
  // Statements go first: with any left, sqlite3_close_v2 only marks the handle for later closing.
  // A transaction still open is rolled back by the close.
  if (cache_) cache_->clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Prepares (or takes from the cache), opens the implicit transaction, binds and
// steps; `on_row` sees every row. Returns sqlite3_changes for writes.
template <class OnRow>
int Connection::run(std::string_view sql, const Params& params, OnRow&& on_row) {
  sqlite3* db = db_;
  StatementCache& cache = *cache_;
  // An owned copy, since tail will point into this buffer; the rest must be examined before the
  // key is moved into the cache.
  std::string key(sql);
  auto found = cache.statements.find(key);
  if (found == cache.statements.end()) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                                      &statement, &tail);
    if (rc != SQLITE_OK) throw_error(db, rc, sql);
    // SQLite reports success but gives no statement for text of only blanks or comments.
    if (statement == nullptr) throw ProgrammingError("Empty SQL statement.");
    std::string_view rest(tail, static_cast<std::size_t>(key.data() + key.size() - tail));
    // SQLite compiles just the first statement and would silently ignore a second, so "SELECT 1;
    // SELECT 2" is refused. Trailing blanks and comments pass. The statement is not in the cache
    // yet, so it is finalized here.
    if (skip_blanks_and_comments(rest) < rest.size()) {
      sqlite3_finalize(statement);
      throw ProgrammingError("You can only execute one statement at a time.");
    }
    // Done before the insertion, so that the new statement is not finalized with the old ones.
    if (cache.statements.size() >= kStatementCacheLimit) cache.clear();
    found = cache.statements.emplace(std::move(key), StatementCache::Cached{
                                                         statement, opens_transaction(sql, statement)})
                .first;
  }
  const auto& cached = found->second;
  // Created before binding, so a failed bind also leaves the cached statement clean for its next
  // use.
  StatementUse use(cached.statement);
  bind(db, use.get(), params, sql);
  // Nonzero autocommit means no transaction is open. Binding comes first, so a wrong parameter
  // count does not leave an empty transaction behind. A failing step, however, leaves it open for
  // the caller to roll back.
  if (cached.opens_transaction && sqlite3_get_autocommit(db) != 0) {
    const int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_error(db, rc, "BEGIN");
  }
  while (true) {
    const int rc = sqlite3_step(use.get());
    if (rc == SQLITE_ROW) {
      // The callback must not run SQL on this connection: that could reset or finalize the
      // statement being stepped.
      on_row(use.get());
    } else if (rc == SQLITE_DONE) {
      break;
    } else {
      throw_error(db, rc, sql);
    }
  }
  // sqlite3_changes keeps the count of the last data change, so other statements return 0 and not
  // a stale number.
  return cached.opens_transaction ? sqlite3_changes(db) : 0;
}

int Connection::execute(std::string_view sql, const Params& params) {
  return run(sql, params, [](sqlite3_stmt*) {});
}

std::vector<Row> Connection::query_all(std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  run(sql, params, [&rows](sqlite3_stmt* statement) {
    Row row = Row::object();
    const int count = sqlite3_column_count(statement);
    // Columns are keyed by name, so of two columns with the same name the later one wins; joins
    // need distinct aliases.
    for (int i = 0; i < count; ++i) row[sqlite3_column_name(statement, i)] = column_value(statement, i);
    rows.push_back(std::move(row));
  });
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  // Reads the full result before taking the first row, so a large query should carry its own
  // LIMIT.
  std::vector<Row> rows = query_all(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void Connection::execute_script(std::string_view sql) {
  char* message = nullptr;
  const std::string text(sql);
  // Runs several statements without the cache or the implicit BEGIN. It stops at the first
  // failure, and earlier statements keep their effect unless the script or caller has opened a
  // transaction.
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string reason = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw SqliteError(rc & 0xff, sqlite3_extended_errcode(db_), reason);
  }
}

void Connection::commit() {
  if (!in_transaction()) return;
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  // A COMMIT refused because the database is busy leaves the transaction open, so it can be tried
  // again.
  if (rc != SQLITE_OK) throw_error(db_, rc, "COMMIT");
}

void Connection::rollback() {
  // Some errors make SQLite roll back by itself, and a further ROLLBACK would then fail; this
  // check makes the call harmless in that case.
  if (!in_transaction()) return;
  const int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_error(db_, rc, "ROLLBACK");
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// Takes the write lock at once, whereas the plain BEGIN in run waits for the first write. Inside
// an open transaction it returns without upgrading it.
void Connection::begin_immediate() {
  if (in_transaction()) return;
  const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_error(db_, rc, "BEGIN IMMEDIATE");
}

// Keeps the value of the last successful insert on this connection, so read it right after the
// insert in question.
long long Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::vector<Row> query_with_lock_retry(Connection& connection, std::string_view sql, const LockRetry& retry) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(retry.total);
  auto delay = retry.first_delay;
  while (true) {
    try {
      return connection.query_all(sql);
    } catch (const SqliteError& error) {
      // The deadline is checked only after a failure, so at least one attempt is made. Other
      // errors pass on at once.
      if (!error.is_lock_error() || Clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(delay);
    // The wait grows by the factor up to the longest delay: with 10 ms, factor 2 and a 50 ms cap
    // it goes 10, 20, 40, 50, 50. A wait is not shortened to fit the deadline, so the total can be
    // exceeded.
    delay = std::min(delay * retry.factor, retry.longest_delay);
  }
}

}  // namespace tarnel::storage::sqlite

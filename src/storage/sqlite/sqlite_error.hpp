#pragma once
// Failures of the SQLite layer.
#include <stdexcept>
#include <string>

namespace tarnel::storage::sqlite {

// An error reported by SQLite: the primary and extended result codes and
// SQLite's message (with the statement's first words when one failed).
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, int extended_code, const std::string& message)
      : std::runtime_error(message), code_(code), extended_code_(extended_code) {}

  int code() const { return code_; }                    // primary code, e.g. SQLITE_BUSY
  int extended_code() const { return extended_code_; }  // e.g. SQLITE_BUSY_SNAPSHOT
  // The database or one of its tables was locked by another connection
  // (SQLITE_BUSY or SQLITE_LOCKED, any extended form).
  bool is_lock_error() const;
  // A UNIQUE, PRIMARY KEY, CHECK, NOT NULL or foreign-key constraint refused a row.
  bool is_constraint_error() const;
  // A UNIQUE constraint (or an index of one) refused a row.
  bool is_unique_error() const;

 private:
  int code_;
  int extended_code_;
};

// Misuse of this layer by its caller, such as using a pooled handle after it
// gave its connection back.
class ProgrammingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace tarnel::storage::sqlite

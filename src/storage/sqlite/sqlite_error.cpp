/*
 * Tells lock and constraint failures by the primary result code, but a unique violation only by
 * the extended code, which separates constraint kinds.
 */
#include "storage/sqlite/sqlite_error.hpp"

#include <sqlite3.h>

namespace tarnel::storage::sqlite {

bool SqliteError::is_lock_error() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

bool SqliteError::is_constraint_error() const { return code_ == SQLITE_CONSTRAINT; }

bool SqliteError::is_unique_error() const { return extended_code_ == SQLITE_CONSTRAINT_UNIQUE; }

}  // namespace tarnel::storage::sqlite

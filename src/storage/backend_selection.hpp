#pragma once
// Which backend the facade builds: the configured name, the builder of each known
// kind and the reset of each kind's process-wide connection state.
//
// The facade validates and normalises the name itself; the selection only reads
// settings and builds. Tests of the facade's switching logic pass their own
// selection; production code uses `default_backend_selection()`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "storage/database_backend.hpp"

namespace tarnel::storage {

struct BackendSelection {
  // The raw backend setting of the effective storage settings (file, then
  // environment, then "sqlite"). May throw when the settings cannot be read.
  std::function<std::string()> configured_backend;
  // Builds a backend of one known kind: "sqlite", "mongodb", "postgresql" or "palantir".
  std::function<std::shared_ptr<DatabaseBackend>(const std::string& kind)> build;
  // Resets the process-wide connection state of one known kind (the SQLite pool's
  // `reset_connection`, ...). May throw; the facade ignores such failures.
  std::function<void(const std::string& kind)> reset_connections;
};

// The setting trimmed of Python white space and lower-cased ("SQLITE " -> "sqlite").
std::string normalize_backend_name(std::string_view configured);

// True for "sqlite", "mongodb", "postgresql" and "palantir".
bool is_known_backend_kind(std::string_view kind);

// The message of an unknown backend name (already normalised).
std::string unknown_backend_message(std::string_view kind);

// The selection of this build: the storage settings of the configuration, the
// SQLite backend, and a clear NotAvailableError for the kinds not built yet.
BackendSelection default_backend_selection();

}  // namespace tarnel::storage

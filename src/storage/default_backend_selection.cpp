// The backend selection of this build.
#include "common/db_config.hpp"
#include "storage/backend_selection.hpp"
#include "storage/errors.hpp"
#include "storage/sqlite/sqlite_backend.hpp"

namespace tarnel::storage {

namespace {

std::shared_ptr<DatabaseBackend> build_backend(const std::string& kind) {
  if (kind == "sqlite") return std::make_shared<sqlite::SQLiteBackend>();
  throw NotAvailableError("The " + kind +
                          " storage backend is not available in this build yet. Set db_backend in config.yaml "
                          "or TARNEL_DB_BACKEND to 'sqlite'.");
}

void reset_connections_of(const std::string& kind) {
  if (kind == "sqlite") sqlite::default_pool().reset_connection();
  // The other kinds hold no connection state in this build.
}

}  // namespace

BackendSelection default_backend_selection() {
  return BackendSelection{
      .configured_backend = [] { return config::get_db_config().backend; },
      .build = build_backend,
      .reset_connections = reset_connections_of,
  };
}

}  // namespace tarnel::storage

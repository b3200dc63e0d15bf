// The process's storage facade.
#include "storage/database_manager.hpp"

namespace tarnel::storage {

DatabaseManager& DB() {
  // Never destroyed: threads may still use the store while the process exits.
  static DatabaseManager* const db = new DatabaseManager(default_backend_selection());
  return *db;
}

}  // namespace tarnel::storage

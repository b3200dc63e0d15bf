#pragma once
// What every operation group of the facade reaches: the current backend and the
// facade's user filter. DatabaseManager is the one implementation.
#include <memory>
#include <optional>
#include <string>

#include "storage/database_backend.hpp"

namespace tarnel::storage {

class BackendSource {
 public:
  virtual ~BackendSource() = default;
  // The backend for one call; see DatabaseManager::backend.
  virtual std::shared_ptr<DatabaseBackend> backend() = 0;
  // The user filter passed to list, count and deletion operations: always none.
  virtual std::optional<std::string> user_id() const = 0;
};

}  // namespace tarnel::storage

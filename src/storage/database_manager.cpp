/*
 * Builds the storage backend on demand and keeps it in one locked slot. The configured name is
 * read afresh for each build or reset, then normalized and checked. Once the slot is filled, a
 * changed setting has no effect until a reset empties it.
 */
#include "storage/database_manager.hpp"

#include <exception>
#include <utility>

#include "storage/main_server_log.hpp"

namespace tarnel::storage {

DatabaseManager::DatabaseManager(BackendSelection selection) : selection_(std::move(selection)) {}

std::shared_ptr<DatabaseBackend> DatabaseManager::backend() {
  std::lock_guard guard(lock_);
  if (!slot_) slot_ = create_backend();
  return slot_;
}

std::shared_ptr<DatabaseBackend> DatabaseManager::create_backend() {
  const std::string kind = normalize_backend_name(selection_.configured_backend());
  if (!is_known_backend_kind(kind)) throw std::invalid_argument(unknown_backend_message(kind));
  return selection_.build(kind);
}

void DatabaseManager::reset_backend() {
  try {
    const std::string kind = normalize_backend_name(selection_.configured_backend());
    // An unknown kind is passed over without a log line; create_backend() throws for it at the
    // next access.
    if (is_known_backend_kind(kind)) selection_.reset_connections(kind);
  } catch (const std::exception& error) {
    // The slot is emptied all the same; the next access reports a lasting problem.
    if (auto logger = main_server_logger()) {
      logger->warn("Ignored failure while resetting storage connections: {}", error.what());
    }
  }
  std::lock_guard guard(lock_);
  slot_.reset();
}

void DatabaseManager::close_all_connections() {
  std::shared_ptr<DatabaseBackend> current;
  {
    std::lock_guard guard(lock_);
    current = slot_;
  }
  // Casting a null pointer gives null, so an empty slot needs no check. The slot stays filled, so
  // backend() still returns this same object afterwards.
  if (auto* closer = dynamic_cast<ConnectionCloser*>(current.get())) closer->close_all_connections();
}

}  // namespace tarnel::storage

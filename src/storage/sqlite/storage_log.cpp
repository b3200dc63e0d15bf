/*
 * Hands storage warnings to a named spdlog logger and drops them when none is registered.
 */
#include "storage/sqlite/storage_log.hpp"

#include <spdlog/spdlog.h>

namespace tarnel::storage {

void log_warning(const std::string& message) {
  if (auto logger = spdlog::get("Tarnel")) logger->warn(message);
}

}  // namespace tarnel::storage

/*
 * Keeps one process-wide logger pointer that can be swapped while other threads read it.
 */
#include "storage/main_server_log.hpp"

#include <atomic>

namespace tarnel::storage {

namespace {
std::atomic<std::shared_ptr<spdlog::logger>>& slot() {
  // Never deleted, so logging during static destruction still finds a live slot.
  static auto* logger = new std::atomic<std::shared_ptr<spdlog::logger>>();
  return *logger;
}
}  // namespace

void set_main_server_logger(std::shared_ptr<spdlog::logger> logger) { slot().store(std::move(logger)); }

std::shared_ptr<spdlog::logger> main_server_logger() { return slot().load(); }

}  // namespace tarnel::storage

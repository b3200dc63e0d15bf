#pragma once
// Where the storage layer writes its log lines (flush timings, ignored reset
// failures). The server installs its main-server file logger at start; until then,
// and in processes that never install one (the `tarnel` tool), lines are dropped.
#include <spdlog/logger.h>

#include <memory>

namespace tarnel::storage {

// Thread-safe; `logger` may be null to drop lines again.
void set_main_server_logger(std::shared_ptr<spdlog::logger> logger);

// The installed logger, or null.
std::shared_ptr<spdlog::logger> main_server_logger();

}  // namespace tarnel::storage

#pragma once
// Warnings of the storage layer go to the shared console logger "Tarnel" when the
// process has set it up (it is held at CRITICAL, so tools stay quiet).
#include <string>

namespace tarnel::storage {

void log_warning(const std::string& message);

}  // namespace tarnel::storage

#pragma once
// The process-wide cache of each project's distinct short commit ids, shared by
// every facade instance: entries expire 60 s after their fill (monotonic clock),
// and creating any run empties the whole cache. Thread-safe (one mutex around
// each lookup, fill and clear).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::storage::code_version_cache {

inline constexpr std::chrono::seconds kLifetime{60};

// The cached list of `project_id` (none: all projects), unless missing or expired.
std::optional<std::vector<std::string>> lookup(const std::optional<std::string>& project_id);

void fill(const std::optional<std::string>& project_id, std::vector<std::string> short_commit_ids);

void clear();

}  // namespace tarnel::storage::code_version_cache

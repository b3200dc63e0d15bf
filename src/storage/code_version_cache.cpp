/*
 * Keeps one list per project key with an expiry time that is set on fill and tested on lookup;
 * callers get copies, so no reference outlives the lock.
 */
#include "storage/code_version_cache.hpp"

#include <map>
#include <mutex>

namespace tarnel::storage::code_version_cache {

namespace {

struct Entry {
  std::vector<std::string> short_commit_ids;
  std::chrono::steady_clock::time_point expires_at;
};

struct Cache {
  std::mutex mutex;
  std::map<std::optional<std::string>, Entry> entries;
};

// Never destroyed, so threads still running at exit can use it.
Cache& cache() {
  static Cache* const instance = new Cache();
  return *instance;
}

}  // namespace

std::optional<std::vector<std::string>> lookup(const std::optional<std::string>& project_id) {
  Cache& c = cache();
  std::lock_guard guard(c.mutex);
  const auto it = c.entries.find(project_id);
  // An expired entry counts as missing but stays in the map until a fill replaces it or clear
  // empties everything.
  if (it == c.entries.end() || std::chrono::steady_clock::now() >= it->second.expires_at) return std::nullopt;
  return it->second.short_commit_ids;
}

void fill(const std::optional<std::string>& project_id, std::vector<std::string> short_commit_ids) {
  Cache& c = cache();
  std::lock_guard guard(c.mutex);
  c.entries[project_id] = Entry{std::move(short_commit_ids), std::chrono::steady_clock::now() + kLifetime};
}

void clear() {
  Cache& c = cache();
  std::lock_guard guard(c.mutex);
  c.entries.clear();
}

}  // namespace tarnel::storage::code_version_cache

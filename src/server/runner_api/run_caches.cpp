/*
 * Keeps one set of caches per active run in a process-wide map, built on first request and guarded
 * by its own mutex.
 */
#include "server/runner_api/run_caches.hpp"

#include <map>
#include <mutex>

#include "server/internal_api/prepared_input_cache.hpp"
#include "server/internal_api/prompt_prefix_index.hpp"
#include "server/recording/dataflow_matcher.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {
namespace {

std::mutex caches_lock;
std::map<std::string, RunCaches> caches;

}  // namespace

std::optional<RunCaches> run_caches(ServerState& state, const std::string& run_id) {
  // The state lock comes first and is held throughout, so the activity check still stands at the
  // insert. Keep this order wherever both locks are needed.
  auto guard = state.lock();
  if (!state.has_active_run(run_id)) return std::nullopt;
  std::lock_guard caches_guard(caches_lock);
  auto found = caches.find(run_id);
  if (found == caches.end()) {
    std::erase_if(caches, [&](const auto& entry) { return !state.has_active_run(entry.first); });
    found = caches.emplace(run_id, RunCaches{recording::make_edge_matcher(), std::make_shared<PromptPrefixIndex>(),
                                           std::make_shared<PreparedInputCache>()})
                .first;
  }
  // The copy shares ownership, so a caller's caches outlive their removal from the map.
  return found->second;
}

void clear_matching_data(const std::string& run_id) {
  std::lock_guard guard(caches_lock);
  caches.erase(run_id);
}

}  // namespace tarnel::server

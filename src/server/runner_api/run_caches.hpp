#pragma once
// What the server keeps per recorded run beside its live state to answer
// prepare and finalize quickly: the content matcher that infers dataflow edges,
// the index of the calls' prompt prefixes and the decoded inputs of
// the calls being prepared. Created on a run's first use
// while it is active and dropped at its deregister, so a run that ended keeps
// nothing (runs that end otherwise give theirs up when the next run's caches
// are created). Thread-safe.
#include <memory>
#include <optional>
#include <string>

namespace tarnel::server::recording {
class DataflowMatcher;
}

namespace tarnel::server {

class ServerState;
class PromptPrefixIndex;
class PreparedInputCache;

struct RunCaches {
  std::shared_ptr<recording::DataflowMatcher> matcher;
  std::shared_ptr<PromptPrefixIndex> prompt_prefixes;
  std::shared_ptr<PreparedInputCache> prepared_inputs;
};

// The run's caches, or none when the run is not active.
std::optional<RunCaches> run_caches(ServerState& state, const std::string& run_id);

// Drops the run's caches (its content-matching data included).
void clear_matching_data(const std::string& run_id);

}  // namespace tarnel::server

/*
 * Counts down refusals per route: an inline answer over 1000 microseconds stores 63, and the 63rd
 * refusal erases the entry, reopening inline answers.
 */
#include "server/app/inline_budget.hpp"

namespace tarnel::server {

bool InlineBudget::allows(const http::Route& route) {
  const auto it = on_workers_.find(&route);
  if (it == on_workers_.end()) return true;
  if (--it->second == 0) on_workers_.erase(it);
  return false;
}

void InlineBudget::record(const http::Route& route, std::chrono::steady_clock::duration took) {
  if (took > kBudget) on_workers_[&route] = kRequestsOnWorkers;
}

}  // namespace tarnel::server

/*
 * Holds a short queue, oldest entry first, with at most one entry per call, so a linear search is
 * enough. Remembering a call again moves it to the back: with room for two and A, B held,
 * remembering A and then C drops B.
 */
#include "server/internal_api/prepared_input_cache.hpp"

#include <algorithm>

namespace tarnel::server {

void PreparedInputCache::remember(const std::string& node_uuid, std::string input_json, Payload payload) {
  // Declared before the guard, so it is destroyed after the guard has released the mutex.
  Payload dropped;  // freed outside the lock
  std::lock_guard guard(lock_);
  const auto same_call = std::find_if(entries_.begin(), entries_.end(),
                                      [&](const Entry& entry) { return entry.node_uuid == node_uuid; });
  if (same_call != entries_.end()) {
    dropped = std::move(same_call->payload);
    entries_.erase(same_call);
  } else if (capacity_ > 0 && entries_.size() >= capacity_) {
    dropped = std::move(entries_.front().payload);
    entries_.pop_front();
  }
  // With a capacity of 0 nothing is stored, and every later take returns null.
  if (capacity_ > 0) entries_.push_back({node_uuid, std::move(input_json), std::move(payload)});
}

PreparedInputCache::Payload PreparedInputCache::take(const std::string& node_uuid, std::string_view input_json) {
  std::lock_guard guard(lock_);
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.node_uuid == node_uuid; });
  if (found == entries_.end()) return nullptr;
  // Text that differs by even one byte yields null, and the erase below still discards the entry.
  Payload payload = found->input_json == input_json ? std::move(found->payload) : nullptr;
  entries_.erase(found);
  return payload;
}

}  // namespace tarnel::server

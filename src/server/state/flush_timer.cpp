/*
 * Keeps run ids until they are due and hands each to a callback on one thread. hold and hurry
 * change the waiting map under the lock and wake that thread, which looks for the earliest entry
 * again after each wait. An entry is removed before its callback runs, so the callback can hold
 * the same run again.
 */
#include "server/state/flush_timer.hpp"

#include <pthread.h>

#include <algorithm>

namespace tarnel::server {

FlushTimer::FlushTimer(std::function<void(const std::string&)> due) : due_(std::move(due)) {}

FlushTimer::~FlushTimer() { stop(); }

bool FlushTimer::hold(const std::string& run_id, Clock::time_point when) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  const auto [entry, added] = waiting_.try_emplace(run_id, when);
  if (!added) entry->second = std::min(entry->second, when);
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "tarnel-flushtmr");
  }
  changed_.notify_one();
  return true;
}

bool FlushTimer::hurry(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  const auto entry = waiting_.find(run_id);
  if (entry == waiting_.end()) return false;
  // The earliest time the clock can express, so run() sees the entry as already passed.
  entry->second = Clock::time_point::min();
  changed_.notify_one();
  return true;
}

std::vector<std::string> FlushTimer::stop() {
  std::vector<std::string> left;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& [run_id, when] : waiting_) left.push_back(run_id);
    waiting_.clear();
    changed_.notify_one();
  }
  // A callback may call stop on the timer's own thread, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return left;
}

void FlushTimer::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (waiting_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto next = std::min_element(waiting_.begin(), waiting_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (next->second > Clock::now()) {
      changed_.wait_until(lock, next->second);
      // Starts over, as the earliest entry may have changed during the wait.
      continue;
    }
    const std::string run_id = next->first;
    waiting_.erase(next);
    lock.unlock();
    due_(run_id);
    lock.lock();
  }
}

}  // namespace tarnel::server

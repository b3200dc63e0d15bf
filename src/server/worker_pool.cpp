/*
 * Jobs travel from submit through a deque to worker threads, which loop in work until the pool has
 * stopped accepting and the queue is empty. One mutex guards the queue and the accepting flag, and
 * the condition variable signals a change in either.
 */
#include "server/worker_pool.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

namespace tarnel::server {

WorkerPool::WorkerPool(std::string name, std::size_t size, std::shared_ptr<spdlog::logger> logger)
    : name_(std::move(name)), logger_(std::move(logger)) {
  threads_.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    threads_.emplace_back([this] { work(); });
    // Thread names are limited to 15 bytes.
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

WorkerPool::~WorkerPool() { shutdown(true); }

bool WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::shutdown(bool wait) {
  {
    std::lock_guard lock(mutex_);
    // The destructor's call ends here after an earlier shutdown, as the flag is down and no
    // threads remain.
    if (!accepting_ && threads_.empty()) return;
    accepting_ = false;
    if (!wait) queue_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (wait) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  threads_.clear();
}

void WorkerPool::discard_queued() {
  std::lock_guard lock(mutex_);
  queue_.clear();
}

void WorkerPool::work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || !accepting_; });
      // Tests the queue, not the flag: with three jobs queued at shutdown(true), all three still
      // run.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a job may itself call submit. An exception leaving a thread's
    // function would end the process.
    try {
      job();
    } catch (const std::exception& e) {
      if (logger_) logger_->error("Background task {} failed: {}", name_, e.what());
    } catch (...) {
      if (logger_) logger_->error("Background task {} failed with a non-standard exception", name_);
    }
  }
}

}  // namespace tarnel::server

#pragma once
// A fixed set of named worker threads fed from one queue. Jobs never take the
// process down: an escaping exception is logged and the worker goes on. Once
// shut down, the pool refuses new work (submit returns false).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace tarnel::server {

class WorkerPool {
 public:
  WorkerPool(std::string name, std::size_t size, std::shared_ptr<spdlog::logger> logger = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false when the pool is shutting down. Thread-safe.
  bool submit(std::function<void()> job);
  // Stops accepting work. With `wait`, runs the queued jobs and joins the
  // workers; without, drops the queue and detaches them, so a pool shut down
  // without waiting must outlive the jobs still running (pools live as long as
  // the process). Idempotent.
  void shutdown(bool wait);
  // Drops the jobs not yet started (for work that is useless once its consumer
  // is gone). Thread-safe.
  void discard_queued();
  const std::string& name() const { return name_; }

 private:
  void work();

  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool accepting_ = true;
};

}  // namespace tarnel::server

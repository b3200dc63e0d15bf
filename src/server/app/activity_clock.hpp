#pragma once
// When the server was last touched by a request or a UI message.
#include <atomic>
#include <chrono>

namespace tarnel::server {

class ActivityClock {
 public:
  ActivityClock() { touch(); }
  // Thread-safe; called for every request.
  void touch() { last_.store(now(), std::memory_order_relaxed); }
  double seconds_idle() const { return now() - last_.load(std::memory_order_relaxed); }

 private:
  static double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::atomic<double> last_{0};
};

}  // namespace tarnel::server

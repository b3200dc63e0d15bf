#pragma once
// Holds back the next background write of busy runs. A run that keeps changing
// would otherwise be written back to back, once per change, and on a small
// machine those writes take the CPU the recorded agent is waiting for. The
// timer keeps each such run until its next write is due and then hands it back
// to its owner; no worker thread sleeps meanwhile.
//
// Thread-safe. The callback runs on the timer's own thread, never under the
// timer's lock, so it may call back into the timer.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::server {

class FlushTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FlushTimer(std::function<void(const std::string& run_id)> due);
  ~FlushTimer();
  FlushTimer(const FlushTimer&) = delete;
  FlushTimer& operator=(const FlushTimer&) = delete;

  // Calls `due(run_id)` at `when` (at once when that has passed). A run already
  // waiting keeps the earlier of the two times. False once stopped: the caller
  // then keeps the run itself.
  bool hold(const std::string& run_id, Clock::time_point when);
  // Makes a waiting run due now; false when the run is not waiting.
  bool hurry(const std::string& run_id);
  // Stops the thread; the runs still waiting are returned and never handed back.
  std::vector<std::string> stop();

 private:
  void run();

  std::function<void(const std::string&)> due_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> waiting_;
  bool stopped_ = false;
  std::thread thread_;  // started with the first hold
};

}  // namespace tarnel::server

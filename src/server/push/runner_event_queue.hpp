#pragma once
// The queue of one runner's event stream. Registration creates it; the stream
// writes what is put on it as "data: {json}" frames. Events put before the stream
// opens wait for it. Thread-safe.
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::http {
class EventStream;
}

namespace tarnel::server {

class RunnerEventQueue {
 public:
  // Queues one event (a JSON object such as {"type": "shutdown"}).
  void put(const json::Value& event);
  // Hands the queued events and every later one to `stream`.
  void attach(std::shared_ptr<http::EventStream> stream);
  // The stream stops receiving; later events queue again.
  void detach();
  // Ends the attached stream (its run is going away).
  void close();

  // The frame of one event: "data: " + its JSON text + a blank line.
  static std::string frame(const json::Value& event);

 private:
  std::mutex mutex_;
  std::deque<std::string> pending_;
  std::shared_ptr<http::EventStream> stream_;
};

}  // namespace tarnel::server

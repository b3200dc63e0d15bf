/*
 * Frames events and keeps them in order until a stream is attached, then passes them straight to
 * it. One mutex guards both the waiting frames and the stream pointer.
 */
#include "server/push/runner_event_queue.hpp"

#include "server/http/event_stream.hpp"

namespace tarnel::server {

std::string RunnerEventQueue::frame(const json::Value& event) {
  return "data: " + json::dumps(event) + "\n\n";
}

void RunnerEventQueue::put(const json::Value& event) {
  std::string text = frame(event);
  std::shared_ptr<http::EventStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (!stream_) {
      pending_.push_back(std::move(text));
      return;
    }
    // The copy keeps the stream alive for the push, which happens after the lock is released.
    stream = stream_;
  }
  stream->push(std::move(text));
}

void RunnerEventQueue::attach(std::shared_ptr<http::EventStream> stream) {
  // Under the lock, so a concurrent put cannot overtake the waiting events.
  std::lock_guard lock(mutex_);
  stream_ = stream;
  for (auto& text : pending_) stream->push(std::move(text));
  pending_.clear();
}

void RunnerEventQueue::detach() {
  std::lock_guard lock(mutex_);
  stream_.reset();
}

void RunnerEventQueue::close() {
  std::shared_ptr<http::EventStream> stream;
  {
    std::lock_guard lock(mutex_);
    // Taking the pointer out makes a second close do nothing.
    stream.swap(stream_);
  }
  if (stream) stream->finish();
}

}  // namespace tarnel::server

/*
 * Passes frames from a producer to the connection that writes them, through a queue guarded by one
 * mutex. push and finish change the state, then call the waker so that the writer calls take
 * again. Callbacks run after the lock is released, so they may call back into the stream.
 */
#include "server/http/event_stream.hpp"

namespace tarnel::http {

EventStream::EventStream(std::chrono::milliseconds keepalive_after, std::string keepalive_frame)
    : keepalive_after_(keepalive_after), keepalive_frame_(std::move(keepalive_frame)) {}

bool EventStream::push(std::string frame) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || finishing_) return false;
    frames_.push_back(std::move(frame));
    wake = waker_;
  }
  if (wake) wake();
  return true;
}

void EventStream::finish() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    wake = waker_;
  }
  if (wake) wake();
}

void EventStream::on_end(std::function<void(bool)> callback) {
  std::lock_guard lock(mutex_);
  on_end_ = std::move(callback);
}

EventStream::Next EventStream::take() {
  std::lock_guard lock(mutex_);
  Next next;
  if (!frames_.empty()) {
    next.frame = std::move(frames_.front());
    frames_.pop_front();
  } else {
    // Reported only once the queue is empty, so frames queued before finish are still handed out.
    next.finished = finishing_;
  }
  return next;
}

void EventStream::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void EventStream::ended(bool client_gone) {
  std::function<void(bool)> callback;
  {
    std::lock_guard lock(mutex_);
    // Only the first call gets through, so the callback runs at most once.
    if (ended_) return;
    ended_ = true;
    waker_ = nullptr;
    callback = std::move(on_end_);
  }
  if (callback) callback(client_gone);
}

}  // namespace tarnel::http

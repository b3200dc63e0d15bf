#pragma once
// The source side of a streamed answer (server-sent events). A handler returns
// a Response whose `stream` is set; the connection writes the head, then every
// frame pushed here, in order, and a keepalive frame after a quiet interval. It
// notices a client that goes away while the stream is open.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tarnel::http {

class EventStream {
 public:
  explicit EventStream(std::chrono::milliseconds keepalive_after = std::chrono::seconds(30),
                       std::string keepalive_frame = ": keepalive\n\n");

  // Queues one frame, written as is. False once the stream has ended. Thread-safe.
  bool push(std::string frame);
  // Ends the stream after the frames already queued. Thread-safe.
  void finish();
  // Called once, on the I/O thread, when the stream has ended; `client_gone`
  // tells whether the client went away (as opposed to finish() or shut-down).
  void on_end(std::function<void(bool client_gone)> callback);

  // For the connection that writes the stream.
  struct Next {
    std::optional<std::string> frame;  // a frame to write
    bool finished = false;             // nothing more will come
  };
  Next take();
  void set_waker(std::function<void()> waker);
  void ended(bool client_gone);
  std::chrono::milliseconds keepalive_after() const { return keepalive_after_; }
  const std::string& keepalive_frame() const { return keepalive_frame_; }

 private:
  std::mutex mutex_;
  std::deque<std::string> frames_;
  bool finishing_ = false;
  bool ended_ = false;
  std::function<void()> waker_;
  std::function<void(bool)> on_end_;
  const std::chrono::milliseconds keepalive_after_;
  const std::string keepalive_frame_;
};

}  // namespace tarnel::http

#pragma once
// WebSocket connections as the application sees them: send text, close, and
// callbacks for what arrives. No Beast or Asio here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/http_message.hpp"

namespace tarnel::http {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Queues one text frame; frames go out in order, one write at a time. The
  // text is shared, so a broadcast encodes its message once. Thread-safe.
  virtual void send_text(std::shared_ptr<const std::string> text) = 0;
  // Closes with a close code (e.g. 1008 policy violation). Thread-safe.
  virtual void close(int code) = 0;
  // Unique within the process.
  virtual std::uint64_t id() const = 0;
};

// The application's side of one WebSocket route. Callbacks run on the I/O thread.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // The socket is accepted; `request` is the upgrade request.
  virtual void on_open(const std::shared_ptr<WebSocketConnection>& connection, const Request& request) = 0;
  virtual void on_text(WebSocketConnection& connection, std::string_view text) = 0;
  // Called once when the connection ends for any reason (client gone, failed
  // send, close). `error` is empty for an orderly disconnect; `send_failed`
  // tells a failed send from a failed read.
  virtual void on_close(WebSocketConnection& connection, const std::string& error, bool send_failed) = 0;
};

}  // namespace tarnel::http

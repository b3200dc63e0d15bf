#pragma once
// The HTTP listener: one I/O thread runs every socket; each parsed request is
// handed to the Application, which answers from any thread. Nothing outside
// http_server.cpp sees Beast or Asio.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/http/http_message.hpp"
#include "server/http/websocket.hpp"

namespace tarnel::http {

// The seam between sockets and routes.
class Application {
 public:
  virtual ~Application() = default;
  // Called on the I/O thread for every request. Must call `respond` exactly once,
  // from any thread; it must not block the calling thread.
  virtual void handle(Request request, std::function<void(Response)> respond) = 0;
  // The handler of a WebSocket upgrade to this request's path, or nullptr when
  // the path has none (the upgrade is then answered as an ordinary request).
  virtual std::shared_ptr<WebSocketHandler> websocket_handler(const Request& request) { return nullptr; }

  // What the application says of a request once its head is read, before any of
  // its body: a refusal answers it unread (the connection then closes), and a body
  // limit lower than the server's keeps a large body out of memory.
  struct HeadVerdict {
    std::optional<Response> refusal;
    std::optional<std::size_t> body_limit;
  };
  // Called on the I/O thread with the request's head (its body empty). Must not block.
  virtual HeadVerdict screen_head(const Request& head) { return {}; }
  // The answer to a request the server could not read (malformed, too large), as it
  // will be sent; the application may add to it (headers, a log line). `head` holds
  // what was read of the request: nothing when not even its head was. Must not block.
  virtual Response refuse_unreadable(const Request& head, Response refusal) { return refusal; }
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;                        // 0 picks a free port (tests)
  std::size_t body_limit = 512 * 1024 * 1024;     // recorded payloads can be large
  int idle_timeout_seconds = 600;                 // kept-alive connections idle longer are closed
  // A WebSocket whose client stops reading is dropped once this much waits to be sent.
  std::size_t websocket_send_queue_limit = 64 * 1024 * 1024;
};

class HttpServer {
 public:
  HttpServer(Application& application, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens and binds the listening socket. Throws std::runtime_error naming the
  // address when it cannot (address in use, bad host), before anything is served.
  void bind();
  // The bound port (after bind()).
  unsigned short port() const;
  // Accepts and serves on the calling thread until stop() is called.
  void run();
  // Stops accepting and ends run() once the answers being prepared are sent
  // (at most 10 s later). Safe from any thread.
  void stop();
  // Runs `task` on the I/O thread (queued until run() starts). Dropped once run() has ended.
  void post(std::function<void()> task);
  // Calls `tick` on the I/O thread every `interval` until it returns false or
  // the loop ends. `tick` must not block.
  void every(std::chrono::milliseconds interval, std::function<bool()> tick);
  // Calls `on_signal` on the I/O thread when SIGINT or SIGTERM arrives.
  void on_termination_signal(std::function<void()> on_signal);
  // Before run(): runs, on the calling thread, what is ready to run now, so that a
  // termination signal that arrived meanwhile has been handled when it returns.
  void handle_pending_signals();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::http

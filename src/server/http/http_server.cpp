#include "server/http/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "server/http/event_stream.hpp"

namespace tarnel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The application's answer to one request. Most routes answer before `handle`
// returns, on this thread: that answer is taken as it is, with no turn of the
// event loop. An answer from another thread wakes the awaiting coroutine on its
// own executor.
struct PendingAnswer {
  std::mutex lock;
  std::optional<Response> response;
  std::function<void(Response)> waiter;
};

std::function<void(Response)> answer_into(std::shared_ptr<PendingAnswer> pending) {
  return [pending = std::move(pending)](Response response) {
    std::function<void(Response)> waiter;
    {
      std::lock_guard hold(pending->lock);
      if (!pending->waiter) {
        pending->response = std::move(response);
        return;
      }
      waiter = std::move(pending->waiter);
    }
    waiter(std::move(response));
  };
}

std::optional<Response> take_answer(PendingAnswer& pending) {
  std::lock_guard hold(pending.lock);
  return std::exchange(pending.response, std::nullopt);
}

template <typename Token>
auto async_await_answer(std::shared_ptr<PendingAnswer> pending, Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [](auto handler, std::shared_ptr<PendingAnswer> pending) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto guard = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(
            asio::make_work_guard(asio::get_associated_executor(*shared)));
        auto resume = [shared, guard](Response response) {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, guard, response = std::move(response)]() mutable {
            (*shared)(std::move(response));
            guard->reset();
          });
        };
        std::unique_lock hold(pending->lock);
        if (std::optional<Response> arrived = std::exchange(pending->response, std::nullopt)) {
          hold.unlock();
          resume(std::move(*arrived));
          return;
        }
        pending->waiter = std::move(resume);
      },
      token, std::move(pending));
}

// Closes a kept-alive connection that stays idle for the configured time: no
// request arriving, or an answer not leaving. It wakes once per idle period
// instead of arming and cancelling a timer around every read and write, which
// cost two more turns of the event loop per request. It never closes while the
// application is preparing an answer.
struct IdleWatch {
  explicit IdleWatch(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  bool answering = false;
  bool ended = false;

  void touch() { last_activity = std::chrono::steady_clock::now(); }
  void end() {
    ended = true;
    timer.cancel();
  }
};

asio::awaitable<void> close_when_idle(std::shared_ptr<IdleWatch> watch, std::shared_ptr<beast::tcp_stream> stream,
                                      std::chrono::seconds idle) {
  while (!watch->ended) {
    watch->timer.expires_at(watch->last_activity + idle);
    co_await watch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (watch->ended) co_return;
    if (!watch->answering && std::chrono::steady_clock::now() >= watch->last_activity + idle) {
      boost::system::error_code ignored;
      stream->socket().close(ignored);
      co_return;
    }
    if (watch->answering) watch->touch();
  }
}

// A client that writes its whole body before it reads its answer (as most HTTP
// libraries do) meets a reset, not the refusal, when the connection closes with
// its body unread: what it still sends is read and dropped for a while first.
asio::awaitable<void> drain_unread_input(beast::tcp_stream& stream) {
  constexpr std::size_t kMostDrainedBytes = 32 * 1024 * 1024;
  stream.expires_after(std::chrono::seconds(5));
  std::vector<char> scratch(64 * 1024);
  for (std::size_t drained = 0; drained < kMostDrainedBytes;) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    drained += read;
  }
  stream.expires_never();
}

// The request's method, path, query and headers; its body is added once read.
Request head_of(const bhttp::request<bhttp::string_body>& message, const std::string& remote) {
  Request request;
  request.method = std::string(message.method_string());
  const std::string_view target = message.target();
  const std::size_t question = target.find('?');
  request.path = percent_decode(target.substr(0, question), false);
  if (question != std::string_view::npos) {
    request.query = std::string(target.substr(question + 1));
    request.query_params = parse_query(request.query);
  }
  for (const auto& field : message) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.remote_address = remote;
  return request;
}

// An answer to HEAD keeps the length its body would have but sends none: a
// client reads no body after it, so one sent would be taken for the next answer.
bhttp::response<bhttp::string_body> to_beast_response(Response&& response, unsigned version, bool keep_alive,
                                                      bool answers_head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
  for (const auto& [name, value] : response.headers.fields()) out.insert(name, value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (answers_head) out.body().clear();
  return out;
}

std::atomic<std::uint64_t> next_socket_id{1};

// The parser reads as much as the buffer has room for, and a buffer that
// starts empty reads 512 bytes at a time: a recorded call's body would take a
// dozen reads. With room for the whole body (up to a bound) it takes one or
// two. A kept-alive connection goes back to the usual room between requests.
constexpr std::size_t kUsualReadBuffer = 16 * 1024;
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
constexpr std::size_t kMaxReadAhead = 4 * 1024 * 1024;

void make_room_for_body(beast::flat_buffer& buffer, boost::optional<std::uint64_t> content_length) {
  std::size_t wanted = kUsualReadBuffer;
  if (content_length) wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, kMaxReadAhead));
  if (buffer.capacity() - buffer.size() < wanted) buffer.reserve(buffer.size() + wanted);
}

void reset_read_buffer(beast::flat_buffer& buffer) {
  if (buffer.capacity() <= kKeptReadBuffer) return;
  buffer.shrink_to_fit();
  buffer.reserve(kUsualReadBuffer);
}

bool would_block(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Reads one request into `parser`. A body that arrived with its header, the
// usual case, is taken directly: an asynchronous read that needs no I/O hands its
// result back through the event loop. Only the rest of a body that is still
// arriving is read asynchronously.
//
// Before any of the body is read, `screen` sees the head: a refusal it gives is
// left in `refused` (the body stays unread), and a limit it gives applies.
using HeadScreen = std::function<Application::HeadVerdict(const bhttp::request_parser<bhttp::string_body>&)>;

asio::awaitable<boost::system::error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                        bhttp::request_parser<bhttp::string_body>& parser,
                                                        const HeadScreen& screen, std::optional<Response>& refused) {
  auto [error, bytes] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // A transfer coding other than chunked would leave the body unframed: read as
  // the next request, it could smuggle one past whatever checked this one.
  if (!error && parser.get().count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
    co_return bhttp::error::bad_transfer_encoding;
  }
  if (error) co_return error;
  Application::HeadVerdict verdict = screen(parser);
  if (verdict.refusal) {
    refused = std::move(verdict.refusal);
    co_return error;
  }
  if (verdict.body_limit) {
    // A declared length is judged here; the parser's own check of it has passed.
    const auto declared = parser.content_length();
    if (declared && *declared > *verdict.body_limit) co_return bhttp::error::body_limit;
    parser.body_limit(*verdict.body_limit);  // chunks are counted as they come
  }
  if (parser.is_done()) co_return error;
  // A client that asks first (curl does, for bodies over 1 MiB) would otherwise
  // wait about a second before it sends the body anyway. An HTTP/1.0 client
  // knows no interim answers: its expectation is ignored.
  if (parser.get().version() >= 11 && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
    auto [write_error, written] = co_await bhttp::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error) co_return write_error;
  }
  make_room_for_body(buffer, parser.content_length());
  bhttp::read(stream.socket(), buffer, parser, error);
  if (would_block(error)) {
    std::tie(error, bytes) = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  }
  co_return error;
}

// The answer to a request that could not be read, or none when the client is
// gone (it closed, or the connection broke): the connection closes after it.
std::optional<Response> refusal_of_unreadable_request(const boost::system::error_code& error) {
  if (error.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
      error == bhttp::error::partial_message || error == bhttp::error::end_of_stream) {
    return std::nullopt;
  }
  if (error == bhttp::error::body_limit) return detail_response(413, "Request body too large");
  if (error == bhttp::error::header_limit) return detail_response(431, "Request header fields too large");
  return detail_response(400, "Malformed request: " + error.message());
}

// One accepted WebSocket. Everything runs on the I/O thread; sends from other
// threads are posted there and written one at a time from a queue.
class BeastWebSocket : public WebSocketConnection, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(beast::tcp_stream&& stream, std::shared_ptr<WebSocketHandler> handler, std::size_t queue_limit)
      : ws_(std::move(stream)), handler_(std::move(handler)), id_(next_socket_id++), queue_limit_(queue_limit) {}

  void send_text(std::shared_ptr<const std::string> text) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing_ || self->ended_) return;
      // Only what waits behind the message being written counts: one message over
      // the limit still goes to a client that reads.
      const std::size_t waiting = self->queued_bytes_ - (self->writing_ ? self->queue_.front()->size() : 0);
      if (waiting > 0 && waiting + text->size() > self->queue_limit_) {
        // A client that stops reading would otherwise grow the server's memory without end.
        self->end("send queue over " + std::to_string(self->queue_limit_) + " bytes: the client is not reading",
                  true);
        return;
      }
      self->queued_bytes_ += text->size();
      self->queue_.push_back(std::move(text));
      if (!self->writing_) self->write_next();
    });
  }

  void close(int code) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code] {
      if (self->closing_ || self->ended_) return;
      self->closing_ = true;
      self->drop_unwritten();
      self->ws_.async_close(bws::close_reason(static_cast<std::uint16_t>(code)),
                            [self](const boost::system::error_code&) {});
    });
  }

  std::uint64_t id() const override { return id_; }

  asio::awaitable<void> run(bhttp::request<bhttp::string_body> upgrade, Request request) {
    ws_.set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
    ws_.text(true);
    auto [accept_error] = co_await ws_.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    handler_->on_open(shared_from_this(), request);
    beast::flat_buffer buffer;
    std::string error;
    while (true) {
      auto [read_error, bytes] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)bytes;
      if (read_error) {
        if (read_error != bws::error::closed && read_error != asio::error::eof &&
            read_error != asio::error::operation_aborted && read_error != asio::error::connection_reset) {
          error = read_error.message();
        }
        break;
      }
      if (!ended_) handler_->on_text(*this, beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    end(error);
  }

 private:
  void write_next() {
    writing_ = true;
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                      self->writing_ = false;
                      if (error) {
                        self->queue_.clear();
                        self->queued_bytes_ = 0;
                        self->end(error.message(), true);
                        return;
                      }
                      self->queued_bytes_ -= self->queue_.front()->size();
                      self->queue_.pop_front();
                      if (!self->queue_.empty() && !self->closing_) self->write_next();
                    });
  }

  // Drops what is not being written; the message being written stays until its
  // write completes, since the write still reads it.
  void drop_unwritten() {
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queued_bytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
  }

  void end(const std::string& error, bool send_failed = false) {
    if (ended_) return;
    ended_ = true;
    handler_->on_close(*this, error, send_failed);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  bws::stream<beast::tcp_stream> ws_;
  std::shared_ptr<WebSocketHandler> handler_;
  std::uint64_t id_;
  std::size_t queue_limit_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

// One frame of a streamed answer: a chunk, or as it is where chunks are unknown.
asio::awaitable<boost::system::error_code> write_stream_frame(beast::tcp_stream& stream, bool chunked,
                                                              asio::const_buffer frame) {
  if (chunked) {
    auto [error, n] = co_await asio::async_write(stream, bhttp::make_chunk(frame), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return error;
  }
  auto [error, n] = co_await asio::async_write(stream, frame, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return error;
}

// Writes a streamed answer until the source finishes or the client goes away; a
// keepalive frame fills each quiet interval. An HTTP/1.0 client knows no chunked
// encoding: its stream goes as it is, and closing the connection ends it.
asio::awaitable<void> write_event_stream(std::shared_ptr<beast::tcp_stream> stream,
                                         bhttp::response<bhttp::empty_body> head,
                                         std::shared_ptr<EventStream> events) {
  auto executor = co_await asio::this_coro::executor;
  const bool chunked = head.version() >= 11;
  head.chunked(chunked);
  if (!chunked) head.keep_alive(false);  // the stream's end is the connection's
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  auto [head_error, head_bytes] =
      co_await bhttp::async_write_header(*stream, serializer, asio::as_tuple(asio::use_awaitable));
  (void)head_bytes;
  if (head_error) {
    events->ended(true);
    co_return;
  }

  auto wake = std::make_shared<asio::steady_timer>(executor);
  auto gone = std::make_shared<bool>(false);
  events->set_waker([wake] { asio::post(wake->get_executor(), [wake] { wake->cancel(); }); });
  // The client never sends on this connection: a completed read means it went away.
  asio::co_spawn(
      executor,
      [stream, wake, gone]() -> asio::awaitable<void> {
        char scratch[256];
        while (true) {
          auto [error, n] =
              co_await stream->socket().async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
          (void)n;
          if (error) {
            *gone = true;
            wake->cancel();
            co_return;
          }
        }
      },
      asio::detached);

  stream->expires_never();
  while (!*gone) {
    auto next = events->take();
    if (next.frame) {
      if (co_await write_stream_frame(*stream, chunked, asio::buffer(*next.frame))) *gone = true;
      continue;
    }
    if (next.finished) break;
    wake->expires_after(events->keepalive_after());
    auto [wait_error] = co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    if (*gone) break;
    if (!wait_error) {
      if (co_await write_stream_frame(*stream, chunked, asio::buffer(events->keepalive_frame()))) *gone = true;
    }
  }
  if (!*gone && chunked) {
    co_await asio::async_write(*stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
  }
  events->ended(*gone);
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
}

}  // namespace

struct HttpServer::Impl {
  Impl(Application& application, ServerOptions server_options)
      : app(application), options(std::move(server_options)) {}

  Application& app;
  ServerOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::signal_set signals{io};
  std::atomic<bool> finished{false};
  // Touched only on the I/O thread.
  int in_flight = 0;
  bool stopping = false;

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    beast::flat_buffer buffer;
    buffer.reserve(kUsualReadBuffer);
    std::string remote;
    boost::system::error_code ignored;
    const auto endpoint = stream->socket().remote_endpoint(ignored);
    if (!ignored) remote = endpoint.address().to_string();
    // Answers are first written directly, as far as the socket takes them.
    stream->socket().non_blocking(true, ignored);
    auto watch = std::make_shared<IdleWatch>(stream->get_executor());
    asio::co_spawn(stream->get_executor(),
                   close_when_idle(watch, stream, std::chrono::seconds(options.idle_timeout_seconds)), asio::detached);
    struct EndWatch {
      std::shared_ptr<IdleWatch> watch;
      ~EndWatch() { watch->end(); }
    } end_watch{watch};

    // Built once per request from its head, for the screening and then for the handler.
    Request request;
    const HeadScreen screen_head = [this, &remote, &request](const bhttp::request_parser<bhttp::string_body>& head) {
      request = head_of(head.get(), remote);
      return app.screen_head(request);
    };
    bool body_left_unread = false;
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.body_limit);
      request = Request{};  // until this request's head is read
      watch->touch();
      std::optional<Response> refused;
      auto read_error = co_await read_request(*stream, buffer, parser, screen_head, refused);
      if (refused) {
        // The body was never read: the connection cannot carry another request.
        auto out = to_beast_response(std::move(*refused), parser.get().version(), false,
                                     parser.get().method() == bhttp::verb::head);
        co_await bhttp::async_write(*stream, out, asio::as_tuple(asio::use_awaitable));
        body_left_unread = true;
        break;
      }
      if (read_error == bhttp::error::end_of_stream) break;
      if (read_error) {
        if (auto refusal = refusal_of_unreadable_request(read_error)) {
          // The parser has the method once the start line was read, even when the
          // head was not read whole.
          auto out = to_beast_response(app.refuse_unreadable(request, std::move(*refusal)), 11, false,
                                       parser.get().method() == bhttp::verb::head);
          co_await bhttp::async_write(*stream, out, asio::as_tuple(asio::use_awaitable));
          body_left_unread = true;
        }
        break;
      }
      auto message = parser.release();
      request.body = std::move(message.body());
      watch->answering = true;

      if (bws::is_upgrade(message)) {
        if (auto handler = app.websocket_handler(request)) {
          watch->end();  // the WebSocket keeps its own time-outs
          auto socket = std::make_shared<BeastWebSocket>(std::move(*stream), std::move(handler),
                                                         options.websocket_send_queue_limit);
          co_await socket->run(std::move(message), std::move(request));
          co_return;
        }
      }

      ++in_flight;
      const unsigned version = message.version();
      const bool message_keep_alive = message.keep_alive();
      const bool answers_head = message.method() == bhttp::verb::head;
      auto pending = std::make_shared<PendingAnswer>();
      app.handle(std::move(request), answer_into(pending));
      Response response;
      if (std::optional<Response> answered = take_answer(*pending)) {
        response = std::move(*answered);
      } else {
        // Not a conditional expression: GCC 12 mishandles a co_await inside one.
        response = co_await async_await_answer(std::move(pending), asio::use_awaitable);
      }

      if (response.stream) {
        if (response.completes_answer) std::exchange(response.completes_answer, nullptr)();
        watch->end();  // a stream stays open while its source has frames to send
        bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), version};
        for (const auto& [name, value] : response.headers.fields()) head.insert(name, value);
        // The connection ends with the stream; a route may still name it as it likes.
        if (head.find(bhttp::field::connection) == head.end()) head.keep_alive(false);
        --in_flight;  // a stream stays open for long; it does not hold up a shut-down
        if (stopping && in_flight == 0) io.stop();
        co_await write_event_stream(stream, std::move(head), std::move(response.stream));
        co_return;
      }

      const bool keep_alive = message_keep_alive && !stopping;
      auto out = to_beast_response(std::move(response), version, keep_alive, answers_head);
      watch->answering = false;
      watch->touch();
      bhttp::response_serializer<bhttp::string_body> serializer{out};
      boost::system::error_code write_error;
      bhttp::write(stream->socket(), serializer, write_error);
      // Before any wait for the rest of the answer to go out: the client cannot
      // have it yet, and a client that stops reading must not keep this work from
      // being done (nor the thread from serving others meanwhile without it).
      if (response.completes_answer) std::exchange(response.completes_answer, nullptr)();
      if (would_block(write_error)) {
        std::size_t written = 0;
        std::tie(write_error, written) =
            co_await bhttp::async_write(*stream, serializer, asio::as_tuple(asio::use_awaitable));
        (void)written;
      }
      if (response.after_sent) response.after_sent();
      --in_flight;
      if (stopping && in_flight == 0) io.stop();
      if (write_error || !keep_alive) break;
      reset_read_buffer(buffer);
    }
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (body_left_unread) co_await drain_unread_input(*stream);
  }

  // Stops accepting; answers already being prepared are still sent, then the
  // loop ends (at the latest after a grace period).
  void begin_stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    if (in_flight == 0) {
      io.stop();
      return;
    }
    auto grace = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(10));
    grace->async_wait([this, grace](const boost::system::error_code&) { io.stop(); });
  }

  asio::awaitable<void> accept_loop() {
    while (acceptor.is_open()) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) {
        if (error == asio::error::operation_aborted) co_return;
        // A failed accept must not end the server. Out of descriptors or memory,
        // the next accept would fail at once again: wait a little for some to free.
        if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
            error == asio::error::no_memory || error.value() == ENFILE) {
          asio::steady_timer pause(io, std::chrono::milliseconds(100));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        continue;
      }
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serve_connection(std::move(socket)), [](std::exception_ptr) {});
    }
  }
};

HttpServer::HttpServer(Application& application, ServerOptions options)
    : impl_(std::make_unique<Impl>(application, std::move(options))) {}

HttpServer::~HttpServer() = default;

void HttpServer::bind() {
  boost::system::error_code error;
  tcp::endpoint endpoint;
  const auto address = asio::ip::make_address(impl_->options.host, error);
  if (!error) {
    endpoint = tcp::endpoint(address, impl_->options.port);
  } else {
    // A host name such as "localhost": listen on its first address.
    tcp::resolver resolver(impl_->io);
    const auto results = resolver.resolve(impl_->options.host, std::to_string(impl_->options.port), error);
    if (error || results.empty()) {
      throw std::runtime_error("Cannot resolve listen host '" + impl_->options.host + "': " + error.message());
    }
    endpoint = results.begin()->endpoint();
  }
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    throw std::runtime_error("Cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port) +
                             ": " + error.message());
  }
}

unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::run() {
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr) {});
  impl_->io.run();
  impl_->finished = true;
}

void HttpServer::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->begin_stop(); });
}

void HttpServer::post(std::function<void()> task) {
  if (impl_->finished) return;
  asio::post(impl_->io, std::move(task));
}

namespace {

// A timer that re-arms itself while its tick returns true; the pending wait
// keeps it alive.
struct Repeater : std::enable_shared_from_this<Repeater> {
  Repeater(asio::io_context& io, std::chrono::milliseconds every, std::function<bool()> on_tick)
      : timer(io), interval(every), tick(std::move(on_tick)) {}

  void arm() {
    timer.expires_after(interval);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (error || !self->tick()) return;
      self->arm();
    });
  }

  asio::steady_timer timer;
  std::chrono::milliseconds interval;
  std::function<bool()> tick;
};

}  // namespace

void HttpServer::every(std::chrono::milliseconds interval, std::function<bool()> tick) {
  auto repeater = std::make_shared<Repeater>(impl_->io, interval, std::move(tick));
  asio::post(impl_->io, [repeater] { repeater->arm(); });
}

void HttpServer::handle_pending_signals() {
  // One pass of the event loop that does not wait: the signal's handler runs here.
  impl_->io.poll();
}

void HttpServer::on_termination_signal(std::function<void()> on_signal) {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([on_signal = std::move(on_signal)](const boost::system::error_code& error, int) {
    if (!error) on_signal();
  });
}

}  // namespace tarnel::http

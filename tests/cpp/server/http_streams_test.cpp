// Streamed answers and WebSockets through the real listener, with real clients.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/http/event_stream.hpp"
#include "server/http/http_server.hpp"

namespace tarnel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Greets a client whose ticket is good and closes the others with 1008. It stores the texts it
// receives and sends none of them back.
class EchoSocketHandler : public WebSocketHandler {
 public:
  void on_open(const std::shared_ptr<WebSocketConnection>& connection, const Request& request) override {
    // A missing ticket gives an empty optional, which also differs from "good", so it is refused
    // in the same way.
    if (request.query_param("ticket") != "good") {
      connection->close(1008);
      return;
    }
    connection->send_text(std::make_shared<const std::string>(R"({"type":"hello"})"));
  }
  void on_text(WebSocketConnection& connection, std::string_view text) override {
    texts.push_back(std::string(text));
  }
  void on_close(WebSocketConnection&, const std::string&, bool) override { closed.set_value(); }

  // Filled by the server's thread without a lock. A test reads it after waiting for the closed
  // promise, which orders the two threads.
  std::vector<std::string> texts;
  std::promise<void> closed;
};

// Answers each plain request with the one shared stream and offers the socket handler on /ws; a
// null handler means the path takes no WebSocket.
class StreamApplication : public Application {
 public:
  void handle(Request request, std::function<void(Response)> respond) override {
    Response response;
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("connection", "keep-alive");  // as the runner's event stream names it
    response.stream = stream;
    respond(std::move(response));
  }
  std::shared_ptr<WebSocketHandler> websocket_handler(const Request& request) override {
    return request.path == "/ws" ? socket_handler : nullptr;
  }

  // Exists before any request does, so a test can register its callback or push frames without
  // waiting for the connection.
  std::shared_ptr<EventStream> stream = std::make_shared<EventStream>(std::chrono::milliseconds(50));
  std::shared_ptr<EchoSocketHandler> socket_handler = std::make_shared<EchoSocketHandler>();
};

// Runs a server for the length of a scope. Declare it after the application and anything the
// callbacks touch, because locals are destroyed in reverse order and the server must stop first.
struct Running {
  explicit Running(Application& app) : server(app, ServerOptions{.host = "127.0.0.1", .port = 0}) {
    // Bound before the thread starts, so the port is known as soon as the constructor returns.
    server.bind();
    loop = std::thread([this] { server.run(); });
  }
  ~Running() {
    server.stop();
    loop.join();
  }
  HttpServer server;
  // Started in the constructor body, when the server member is already complete.
  std::thread loop;
};

TEST(HttpStreams, EventStreamWritesFramesKeepalivesAndNoticesTheClientLeaving) {
  StreamApplication app;
  std::promise<bool> ended;
  // Registered before the server runs, so an early end cannot be missed.
  app.stream->on_end([&](bool client_gone) { ended.set_value(client_gone); });
  Running running(app);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), running.server.port()});
  const std::string request = "GET /runner/events/r1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  // The server may not have attached the stream to the connection yet, so a frame pushed now has
  // to be kept until it has.
  app.stream->push("data: {\"a\":1}\n\n");

  std::string received;
  char buffer[1024];
  // If the connection ended early, read_some would throw and fail the test instead of looping.
  while (received.find(": keepalive") == std::string::npos) {
    received.append(buffer, socket.read_some(asio::buffer(buffer)));
  }
  EXPECT_NE(received.find("Transfer-Encoding: chunked"), std::string::npos);
  // Found unbroken, so no chunk header was written into the middle of the frame.
  EXPECT_NE(received.find("data: {\"a\":1}\n\n"), std::string::npos);
  EXPECT_LT(received.find("data: "), received.find(": keepalive"));

  socket.close();
  auto gone = ended.get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // True tells a client that left from a stream that was finished normally.
  EXPECT_TRUE(gone.get());
  EXPECT_FALSE(app.stream->push("late")) << "an ended stream takes no more frames";
}

TEST(HttpStreams, AnHttp10ClientGetsTheStreamUnchunkedUntilTheConnectionCloses) {
  StreamApplication app;
  Running running(app);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), running.server.port()});
  asio::write(socket, asio::buffer(std::string("GET /runner/events/r1 HTTP/1.0\r\n\r\n")));
  app.stream->push("data: {\"a\":1}\n\n");
  // The end may be asked for before the frame has been written; the frame must still go out first.
  app.stream->finish();
  std::string received;
  char buffer[1024];
  boost::system::error_code error;
  // Goes on until a read brings no bytes together with an error, which is how the close by the
  // server shows.
  for (std::size_t n; (n = socket.read_some(asio::buffer(buffer), error)) > 0 || !error;) received.append(buffer, n);
  EXPECT_EQ(received.rfind("HTTP/1.0 200", 0), 0u) << received;
  EXPECT_EQ(received.find("Transfer-Encoding"), std::string::npos) << received;
  // The application sets keep-alive itself. It has to be dropped here, since without chunks the
  // close is the one sign that the body is complete.
  EXPECT_EQ(received.find("keep-alive"), std::string::npos) << received;
  const std::size_t body = received.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(received.substr(body + 4), "data: {\"a\":1}\n\n") << "the frames as they are, the end by closing";
}

TEST(HttpStreams, WebSocketSendsReceivesAndRefusesWithPolicyCode) {
  StreamApplication app;
  Running running(app);
  asio::io_context io;

  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), running.server.port()});
  ws.handshake("127.0.0.1", "/ws?ticket=good");
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"hello"})");
  ws.write(asio::buffer(std::string("ping")));
  ws.close(beast::websocket::close_code::normal);
  // The wait also makes sure that "ping" has been handled before the texts are compared.
  ASSERT_EQ(app.socket_handler->closed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(app.socket_handler->texts, std::vector<std::string>{"ping"});

  beast::websocket::stream<asio::ip::tcp::socket> refused(io);
  refused.next_layer().connect({asio::ip::make_address("127.0.0.1"), running.server.port()});
  // The upgrade itself succeeds without a ticket. The refusal follows as a close frame, which lets
  // the client read its code.
  refused.handshake("127.0.0.1", "/ws");
  beast::flat_buffer ignored;
  boost::system::error_code error;
  refused.read(ignored, error);
  EXPECT_EQ(error, beast::websocket::error::closed);
  EXPECT_EQ(refused.reason().code, 1008);
  EXPECT_EQ(ignored.size(), 0u) << "a refused socket receives nothing";
}

// Hands the connection and the details of its close to the test thread through promises. A promise
// can be set once, so one handler serves one connection.
class KeptSocketHandler : public WebSocketHandler {
 public:
  void on_open(const std::shared_ptr<WebSocketConnection>& connection, const Request&) override {
    opened.set_value(connection);
  }
  void on_text(WebSocketConnection&, std::string_view) override {}
  void on_close(WebSocketConnection&, const std::string& error, bool send_failed) override {
    closed.set_value({error, send_failed});
  }
  std::promise<std::shared_ptr<WebSocketConnection>> opened;
  std::promise<std::pair<std::string, bool>> closed;
};

class KeptSocketApplication : public Application {
 public:
  void handle(Request, std::function<void(Response)> respond) override { respond(text_response(404, "")); }
  std::shared_ptr<WebSocketHandler> websocket_handler(const Request&) override { return handler; }
  std::shared_ptr<KeptSocketHandler> handler = std::make_shared<KeptSocketHandler>();
};

TEST(HttpStreams, AWebSocketWhoseClientStopsReadingIsDroppedAtItsQueueLimit) {
  KeptSocketApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0, .websocket_send_queue_limit = 1024 * 1024});
  server.bind();
  std::thread loop([&] { server.run(); });
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  // The socket is opened separately so that the small receive buffer is in place before
  // connecting; the system then has little room to absorb data the client does not read.
  ws.next_layer().open(asio::ip::tcp::v4());
  ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  ws.handshake("127.0.0.1", "/ws");
  auto connection = app.handler->opened.get_future().get();
  // Each send shares this one string, so queuing 128 messages of 256 KiB copies no text.
  const auto message = std::make_shared<const std::string>(256 * 1024, 'x');
  // Called from the test thread while the server runs. The drop can happen partway through, so
  // later calls meet a connection that is already closing.
  for (int i = 0; i < 128; ++i) connection->send_text(message);  // 32 MiB that the client never reads
  auto closed = app.handler->closed.get_future();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [error, send_failed] = closed.get();
  // Marks the close as caused by sending, not by the client saying goodbye.
  EXPECT_TRUE(send_failed);
  EXPECT_NE(error.find("the client is not reading"), std::string::npos) << error;
  server.stop();
  loop.join();
}

TEST(HttpStreams, AMessageOverTheQueueLimitStillReachesAClientThatReads) {
  KeptSocketApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0, .websocket_send_queue_limit = 1024 * 1024});
  server.bind();
  std::thread loop([&] { server.run(); });
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  ws.handshake("127.0.0.1", "/ws");
  auto connection = app.handler->opened.get_future().get();
  // Four times the limit in a single message: size alone is no reason to drop a client that keeps
  // reading.
  connection->send_text(std::make_shared<const std::string>(4 * 1024 * 1024, 'x'));  // a large log, say
  // Queued behind the large message, perhaps while that is still being written, and it must arrive
  // second.
  connection->send_text(std::make_shared<const std::string>("next"));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(buffer.size(), 4u * 1024 * 1024);
  // Beast appends to the buffer, so the first message has to be removed before the next read.
  buffer.clear();
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "next");
  server.stop();
  loop.join();
}

}  // namespace
}  // namespace tarnel::http

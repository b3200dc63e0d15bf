/*
 * Drives a real HttpServer over loopback sockets with hand-written request bytes, so that framing,
 * timing and connection closing can be checked exactly. Small applications supply the answers,
 * some on the server's calling thread and some from detached threads. Each exchange needs the same
 * order: bind, start run on its own thread, read the chosen port, talk to it, then stop and join.
 * Helper functions read until an answer looks complete, which they judge by the closing brace of
 * the JSON echo.
 */
#include "server/http/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace tarnel::http {
namespace {

// Answers from a worker thread, as the real application does for blocking routes.
class EchoApplication : public Application {
 public:
  void handle(Request request, std::function<void(Response)> respond) override {
    // Both objects are moved into the thread because handle returns before the thread is done.
    // Nothing of the application itself is captured, so the detached thread does not depend on its
    // lifetime.
    std::thread([request = std::move(request), respond = std::move(respond)] {
      json::Value body = json::Value::object();
      body["method"] = request.method;
      body["path"] = request.path;
      body["q"] = request.query_param("q").value_or("");
      body["body"] = request.body;
      respond(json_response(200, body));
    }).detach();
  }
};

// Returns a blocking socket that the caller must close. The check is an EXPECT because the ASSERT
// macros need a function that returns void.
int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port goes into the address in network byte order.
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Sends the raw bytes in one call, then collects answers until the expected number has begun and
// the text ends in a brace, or until the server closes the connection. An answer without a brace
// is therefore read up to the close.
std::string exchange(unsigned short port, const std::string& raw, int expected_responses) {
  const int fd = connect_to(port);
  EXPECT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    // The count starts afresh over everything received, since a status line may be split between
    // two reads.
    std::size_t count = 0;
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1)) {
      ++count;
    }
    // The status line arrives ahead of its body, so the count alone would stop too early; the
    // brace as last byte marks the end of the JSON. Something has been received by now, so size()
    // - 1 cannot wrap.
    if (static_cast<int>(count) >= expected_responses && received.rfind("}") == received.size() - 1) break;
  }
  ::close(fd);
  return received;
}

// What arrives on `fd` up to the end of one echo answer (its closing brace).
std::string read_echo(int fd) {
  std::string received;
  char buffer[4096];
  // An interim answer holds no brace and would not end the loop, but a brace echoed from a request
  // would end it early.
  while (received.find("}") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

TEST(HttpServer, ServesKeptAliveRequestsAnsweredFromOtherThreads) {
  EchoApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });

  // Both requests travel in one send. Content-Length: 5 is what separates "hello" from the GET
  // that follows it without a gap.
  const std::string two_requests =
      "POST /runner/x?q=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string answer = exchange(server.port(), two_requests, 2);
  // The path comes without its query, and q=a%20b is decoded to "a b".
  EXPECT_NE(answer.find(R"({"method":"POST","path":"/runner/x","q":"a b","body":"hello"})"), std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"({"method":"GET","path":"/health","q":"","body":""})"), std::string::npos) << answer;

  // A std::thread destroyed while still joinable terminates the process, so the loop is stopped
  // and joined before the test ends.
  server.stop();
  loop.join();
}

TEST(HttpServer, AnAnswerToHeadCarriesItsLengthButNoBody) {
  EchoApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });

  // The GET is needed as well: the answer to HEAD has no closing brace, so exchange could not tell
  // by itself when that answer is complete.
  const std::string head_then_get =
      "HEAD /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string answer = exchange(server.port(), head_then_get, 2);
  const std::size_t first_head_end = answer.find("\r\n\r\n");
  ASSERT_NE(first_head_end, std::string::npos) << answer;
  const std::string first_head = answer.substr(0, first_head_end);
  const std::string echo_of_head = R"({"method":"HEAD","path":"/a","q":"","body":""})";
  // The length announced is that of the body a GET would carry, here the 46 bytes of the echo.
  EXPECT_NE(first_head.find("Content-Length: " + std::to_string(echo_of_head.size())), std::string::npos) << answer;
  // The next answer follows the head at once.
  EXPECT_EQ(answer.compare(first_head_end + 4, 9, "HTTP/1.1 "), 0) << answer;
  EXPECT_NE(answer.find(R"({"method":"GET","path":"/b","q":"","body":""})"), std::string::npos) << answer;
  // The echo names HEAD as its method, so finding this text would mean that the body had been sent
  // after all.
  EXPECT_EQ(answer.find(echo_of_head), std::string::npos) << answer;

  server.stop();
  loop.join();
}

TEST(HttpServer, BindFailureNamesTheAddress) {
  EchoApplication app;
  HttpServer first(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  // Binding is enough to hold the port; run is not called on either server.
  first.bind();
  HttpServer second(app, ServerOptions{.host = "127.0.0.1", .port = first.port()});
  try {
    second.bind();
    // Reached if the second bind succeeds on a port that is already taken.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos);
  }
}

// Answers with a body of a set size: at once on the calling thread (as the cheap
// routes do), or after a delay from another thread.
class SizedApplication : public Application {
 public:
  SizedApplication(std::size_t answer_size, std::chrono::milliseconds delay) : size_(answer_size), delay_(delay) {}
  void handle(Request, std::function<void(Response)> respond) override {
    // With no delay, respond is called before handle has returned, so the server has to accept an
    // answer from inside its own call.
    if (delay_.count() == 0) {
      respond(text_response(200, std::string(size_, 'x')));
      return;
    }
    // Size and delay are copied, so the detached thread does not read the members after handle
    // returns.
    std::thread([size = size_, delay = delay_, respond = std::move(respond)] {
      std::this_thread::sleep_for(delay);
      respond(text_response(200, std::string(size, 'x')));
    }).detach();
  }

 private:
  std::size_t size_;
  // Zero selects the answer on the calling thread.
  std::chrono::milliseconds delay_;
};

// What has arrived is read at once and the rest awaited: a header and a body that
// come in pieces, with pauses between them, make one request.
TEST(HttpServer, ARequestArrivingInPiecesIsReadWhole) {
  EchoApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });
  const int fd = connect_to(server.port());
  // The cuts fall in the middle of a header name, "Cont" and "ent-Length", and in the middle of
  // the body, "he" and "llo".
  for (const std::string piece : {"POST /pieces HTTP/1.1\r\nHost: 127.0.0.1\r\nCont", "ent-Length: 5\r\n\r\nhe", "llo"}) {
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
    // Without the pause the system could join the pieces into one read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string received = read_echo(fd);
  EXPECT_NE(received.find(R"("path":"/pieces","q":"","body":"hello")"), std::string::npos) << received;
  ::close(fd);
  server.stop();
  loop.join();
}

TEST(HttpServer, AnUnreadableRequestIsRefusedOnceAndItsConnectionClosed) {
  EchoApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });
  // Appended behind the body of unknown coding: a server that carried on after the bad head would
  // find a valid request here and answer twice.
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Two differing lengths leave the end of the body undecided, hence 400, while a header of 10000
  // letters is too large rather than malformed, hence 431.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // An unknown transfer coding: its body must not be read as a second request.
      {"POST /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + health, "400"},
      {"GARBAGE\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(10000, 'a') + "\r\n\r\n", "431"},
  };
  for (const auto& [raw, status] : cases) {
    const std::string received = exchange(server.port(), raw, 1);
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(received.rfind("HTTP/1.1 " + status + " ", 0), 0u) << received;
    // The search begins at 1 to pass over the first status line.
    EXPECT_EQ(received.find("HTTP/1.1 ", 1), std::string::npos) << "one answer only\n" << received;
    EXPECT_NE(received.find("Connection: close"), std::string::npos) << received;
  }
  // A refused HEAD gets its answer's head only.
  const std::string head_refused =
      exchange(server.port(), "HEAD /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 1);
  EXPECT_EQ(head_refused.rfind("HTTP/1.1 400 ", 0), 0u) << head_refused;
  // Ending in the blank line means that no body byte followed the head. With no brace to stop at,
  // exchange reads until the server closes.
  EXPECT_TRUE(head_refused.ends_with("\r\n\r\n")) << head_refused;
  server.stop();
  loop.join();
}

// Refuses "/refused" from its head and takes at most ten body bytes on "/small".
class ScreeningApplication : public EchoApplication {
 public:
  // Gives a verdict from the head alone. A refusal is sent as the answer, and a body limit holds
  // for declared lengths as well as for chunked bodies; other paths keep the default verdict.
  HeadVerdict screen_head(const Request& head) override {
    HeadVerdict verdict;
    if (head.path == "/refused") verdict.refusal = json_response(403, json::Value{{"detail", "no"}});
    if (head.path == "/small") verdict.body_limit = 10;
    return verdict;
  }
};

TEST(HttpServer, ARequestIsJudgedByItsHeadBeforeItsBodyIsRead) {
  ScreeningApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });
  // The chunked body declares no total, so its excess shows while it is read: 6 + 6 = 12 bytes
  // against a limit of ten. The last case, with five bytes, stays within the limit and reaches the
  // echo.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Answered at once: the 400 MB the head announces are never waited for.
      {"POST /refused HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400000000\r\n\r\n", "403"},
      {"POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400000000\r\n\r\n", "413"},
      {"POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n"
       "6\r\nghijkl\r\n0\r\n\r\n",
       "413"},
      {"POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", "200"},
  };
  for (const auto& [raw, status] : cases) {
    const int fd = connect_to(server.port());
    // If the server waited for the announced body, recv would block for good; after ten seconds it
    // fails and the test reports it.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "no answer to\n" << raw;
    // The status line is enough here, so one read will do.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 " + status + " ", 0), 0u)
        << std::string(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  server.stop();
  loop.join();
}

// As most HTTP libraries do: the whole body goes out before the answer is read.
TEST(HttpServer, AClientThatSendsItsWholeBodyFirstStillReadsTheRefusal) {
  ScreeningApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });
  for (const std::string path : {"/refused", "/small"}) {
    // 4 MiB is meant to exceed what the socket buffers hold, so the sends finish only if the
    // server goes on taking the body it has refused.
    const std::string body(4 * 1024 * 1024, 'x');
    const std::string raw = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = connect_to(server.port());
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::size_t sent = 0;
    while (sent < raw.size()) {
      // send may take just a part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the server into an error code instead of a SIGPIPE that would kill the test
      // process.
      const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << path << ": the server stopped taking the body: " << std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    // Closing a TCP socket with unread data can send a reset, which may destroy an answer still on
    // its way; receiving the status here shows that this did not happen.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << path << ": no answer: " << std::strerror(errno);
    const std::string expected = path == "/refused" ? "403" : "413";
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 " + expected + " ", 0), 0u);
    ::close(fd);
  }
  server.stop();
  loop.join();
}

TEST(HttpServer, AClientThatAsksBeforeSendingItsBodyIsToldToGoOn) {
  EchoApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });
  const int fd = connect_to(server.port());
  const std::string head = "POST /asked HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  // The head goes out alone. The body waits until the interim answer has been read, as a client
  // using this header does.
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);  // before any body was sent
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
  ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
  // The final answer comes on the same connection, after the interim one consumed above.
  const std::string received = read_echo(fd);
  EXPECT_NE(received.find(R"("path":"/asked","q":"","body":"hello")"), std::string::npos) << received;
  ::close(fd);

  // HTTP/1.0 has no interim answers: the expectation is ignored.
  const int old_client = connect_to(server.port());
  // The body follows at once, since this client does not wait for permission.
  const std::string old_request = "POST /asked HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello";
  ASSERT_EQ(::send(old_client, old_request.data(), old_request.size(), 0), static_cast<ssize_t>(old_request.size()));
  const std::string answer = read_echo(old_client);
  // The final status is the first thing received, so no 100 line came before it.
  EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
  ::close(old_client);
  server.stop();
  loop.join();
}

// An answer larger than the socket takes at once: written directly as far as it
// goes, the rest as the client reads; the client waits before it reads.
TEST(HttpServer, AnAnswerLargerThanTheSocketTakesArrivesWhole) {
  constexpr std::size_t kAnswer = 32 * 1024 * 1024;
  // No delay, so the whole 32 MiB is handed over on the calling thread.
  SizedApplication app(kAnswer, std::chrono::milliseconds(0));
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });
  const int fd = connect_to(server.port());
  // The close after the answer is what ends the read loop below with a 0.
  const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Gives the server time to fill the socket buffers, so that it has to wait for room before it
  // can send the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string received;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  const std::size_t head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(received.find("Content-Length: " + std::to_string(kAnswer)), std::string::npos);
  // The 4 is the length of the blank line that ends the head.
  EXPECT_EQ(received.size() - head_end - 4, kAnswer);
  // Checks the content too: a lost, repeated or foreign piece must show up in the length or as a
  // byte other than x.
  EXPECT_EQ(received.find_first_not_of('x', head_end + 4), std::string::npos);
  ::close(fd);
  server.stop();
  loop.join();
}

TEST(HttpServer, AnIdleConnectionIsClosedButNotWhileItsAnswerIsPrepared) {
  // The answer takes 2.5 seconds against an idle limit of one, so a timer that kept running during
  // the preparation would close the connection before the answer.
  SizedApplication app(10, std::chrono::milliseconds(2500));
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0, .idle_timeout_seconds = 1});
  server.bind();
  std::thread loop([&] { server.run(); });
  const int fd = connect_to(server.port());
  const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buffer[4096];
  const ssize_t answered = ::recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(answered, 0);
  // 15 is the length of the text compared.
  EXPECT_EQ(std::string(buffer, 15), "HTTP/1.1 200 OK");
  // Then nothing more is asked: the server closes the connection.
  const auto idle_from = std::chrono::steady_clock::now();
  // 0 is an orderly close by the server; a reset would give -1.
  EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 0);
  const auto waited = std::chrono::steady_clock::now() - idle_from;
  // The idle time has to count from the answer. Counted from the request it would be long over,
  // and the close would come at once. Half a second leaves room for coarse timers.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(10));
  ::close(fd);
  server.stop();
  loop.join();
}

}  // namespace
}  // namespace tarnel::http

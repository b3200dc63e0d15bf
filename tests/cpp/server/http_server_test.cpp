#include "server/http/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tarnel::http {
namespace {

// Answers from a worker thread, as the real application does for blocking routes.
class EchoApplication : public Application {
 public:
  void handle(Request request, std::function<void(Response)> respond) override {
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

std::string exchange(unsigned short port, const std::string& raw, int expected_responses) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    std::size_t count = 0;
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1)) {
      ++count;
    }
    if (static_cast<int>(count) >= expected_responses && received.rfind("}") == received.size() - 1) break;
  }
  ::close(fd);
  return received;
}

TEST(HttpServer, ServesKeptAliveRequestsAnsweredFromOtherThreads) {
  EchoApplication app;
  HttpServer server(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });

  const std::string two_requests =
      "POST /runner/x?q=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string answer = exchange(server.port(), two_requests, 2);
  EXPECT_NE(answer.find(R"({"method":"POST","path":"/runner/x","q":"a b","body":"hello"})"), std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"({"method":"GET","path":"/health","q":"","body":""})"), std::string::npos) << answer;

  server.stop();
  loop.join();
}

TEST(HttpServer, BindFailureNamesTheAddress) {
  EchoApplication app;
  HttpServer first(app, ServerOptions{.host = "127.0.0.1", .port = 0});
  first.bind();
  HttpServer second(app, ServerOptions{.host = "127.0.0.1", .port = first.port()});
  try {
    second.bind();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnel::http

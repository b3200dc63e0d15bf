// The client against our own listener: real sockets on loopback.
#include "common/http_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "server/http/http_server.hpp"

namespace tarnel {
namespace {

// Echoes the method, body and authorization header as JSON, so that a test can read in the answer
// what the client really sent.
class FixedApplication : public http::Application {
 public:
  void handle(http::Request request, std::function<void(http::Response)> respond) override {
    if (request.path == "/redirect") {
      // The target, /elsewhere, would be echoed with status 200, so a client that followed the
      // redirect could not report 302.
      http::Response moved = http::text_response(302, "");
      moved.headers.set("location", "/elsewhere");
      respond(std::move(moved));
      return;
    }
    json::Value body = json::Value::object();
    body["method"] = request.method;
    body["body"] = request.body;
    body["auth"] = request.headers.get("authorization").value_or("");
    respond(http::json_response(request.path == "/missing" ? 404 : 200, body));
  }
};

TEST(HttpClient, SendsAndReadsAnswersWithoutFollowingRedirects) {
  FixedApplication app;
  // Port 0 lets the system choose a free port, which server.port() reports once bind has run.
  http::HttpServer server(app, http::ServerOptions{.host = "127.0.0.1", .port = 0});
  server.bind();
  std::thread loop([&] { server.run(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  auto answer = http_client::send({.method = "POST", .url = base + "/x", .headers = {{"Authorization", "Bearer t"}},
                                   .body = std::string("payload")});
  EXPECT_EQ(answer.status, 200);
  // The keys stand in the order in which the handler inserted them.
  EXPECT_EQ(answer.body, R"({"method":"POST","body":"payload","auth":"Bearer t"})");
  EXPECT_EQ(answer.header("content-type"), "application/json");

  EXPECT_EQ(http_client::send({.url = base + "/missing"}).status, 404);
  EXPECT_EQ(http_client::send({.url = base + "/redirect"}).status, 302);

  // The stop has to come before the join, which waits for run to return.
  server.stop();
  loop.join();
}

TEST(HttpClient, NoAnswerIsATransportError) {
  EXPECT_THROW(http_client::send({.url = "http://127.0.0.1:1/health", .timeout_seconds = 2}),
               http_client::TransportError);
  // A scheme other than HTTP ends in the same exception type as a failed connection.
  EXPECT_THROW(http_client::send({.url = "file:///etc/passwd"}), http_client::TransportError);
}

}  // namespace
}  // namespace tarnel

// The application behind a real listener, spoken to over loopback.
#include "server/app/server_app.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "common/http_client.hpp"
#include "common/json_text.hpp"

namespace tarnel::server {
namespace {

struct WriteLocked : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    logger_ = std::make_shared<spdlog::logger>("test-app", sink);
    logger_->set_pattern("%l %v");
    app_ = std::make_unique<ServerApplication>(AppOptions{.local_mode = true, .configured_host = "127.0.0.1"}, logger_);
    app_->set_activity_hook([this] { ++activity_; });
    app_->router().add({"GET", "/health", [](http::Request&) {
                          return http::json_response(200, json::Value{{"status", "ok"}, {"service", "tarnel"}});
                        }});
    app_->router().add({"POST", "/runner/boom", [](http::Request&) -> http::Response {
                          throw std::logic_error("exploded");
                        }, http::Execution::worker, http::Lane::agent});
    // Answers where it ran and what it read; bodies under four bytes are cheap.
    app_->router().add({"POST", "/runner/where",
                        [this](http::Request& request) {
                          const bool on_loop = std::this_thread::get_id() == loop_.get_id();
                          return http::json_response(200, json::Value{{"on_loop", on_loop},
                                                                      {"length", request.body.size()},
                                                                      {"tail", request.body.substr(request.body.size() - 3)}});
                        },
                        http::Execution::worker, http::Lane::agent,
                        [](const http::Request& request) { return request.body.size() < 4; }});
    // Always cheap by its own account; sleeps the milliseconds its body names.
    app_->router().add({"POST", "/runner/sleep",
                        [this](http::Request& request) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(request.body)));
                          return http::json_response(200, json::Value{{"on_loop", std::this_thread::get_id() == loop_.get_id()}});
                        },
                        http::Execution::worker, http::Lane::agent, [](const http::Request&) { return true; }});
    // Leaves work for after its answer; cheap when its body is under four bytes.
    app_->router().add({"POST", "/runner/later",
                        [this](http::Request&) {
                          http::Response response = http::json_response(200, json::Value{{"ok", true}});
                          response.after_sent = [this] {
                            later_on_loop_ = std::this_thread::get_id() == loop_.get_id();
                            ++later_runs_;
                          };
                          return response;
                        },
                        http::Execution::worker, http::Lane::agent,
                        [](const http::Request& request) { return request.body.size() < 4; }});
    // Leaves work that later requests must see, sleeping the milliseconds its body
    // names; cheap when its body is under four bytes.
    app_->router().add({"POST", "/runner/complete",
                        [this](http::Request& request) {
                          http::Response response = http::json_response(200, json::Value{{"ok", true}});
                          response.completes_answer = [this, pause = std::stoi(request.body)] {
                            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                            completed_on_loop_ = std::this_thread::get_id() == loop_.get_id();
                            ++completions_;
                          };
                          return response;
                        },
                        http::Execution::worker, http::Lane::agent,
                        [](const http::Request& request) { return request.body.size() < 4; }});
    // An answer too large for the socket to take at once, with work that completes it.
    app_->router().add({"POST", "/runner/complete-large",
                        [this](http::Request&) {
                          http::Response response = http::text_response(200, std::string(32u << 20, 'x'));
                          response.completes_answer = [this] { ++completions_; };
                          return response;
                        },
                        http::Execution::worker, http::Lane::agent,
                        [](const http::Request&) { return true; }});
    app_->router().add({"POST", "/ui/locked", [](http::Request&) -> http::Response {
                          throw WriteLocked("Prior store is being restructured");
                        }});
    app_->add_error_mapper([](const std::exception& e) -> std::optional<http::Response> {
      if (dynamic_cast<const WriteLocked*>(&e)) return http::detail_response(409, e.what());
      return std::nullopt;
    });
    server_ = std::make_unique<http::HttpServer>(*app_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    server_->bind();
    loop_ = std::thread([this] { server_->run(); });
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    server_->stop();
    loop_.join();
    app_->shutdown_workers(true);
  }

  http_client::Response call(const std::string& method, const std::string& path,
                             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    return http_client::send({.method = method, .url = base_ + path, .headers = std::move(headers), .body = std::move(body)});
  }

  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<ServerApplication> app_;
  std::unique_ptr<http::HttpServer> server_;
  std::atomic<int> later_runs_{0};
  std::atomic<bool> later_on_loop_{false};
  std::atomic<int> completions_{0};
  std::atomic<bool> completed_on_loop_{false};
  std::thread loop_;
  std::string base_;
  std::atomic<int> activity_{0};
};

TEST_F(AppFixture, RoutesAnswersAndLogsFailures) {
  auto health = call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","service":"tarnel"})");

  auto missing = call("GET", "/nowhere?x=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");

  auto wrong_method = call("DELETE", "/health");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("allow"), "GET");

  auto crashed = call("POST", "/runner/boom");
  EXPECT_EQ(crashed.status, 500);
  EXPECT_EQ(crashed.body, "Internal Server Error");

  auto locked = call("POST", "/ui/locked");
  EXPECT_EQ(locked.status, 409);

  // Credentials in a query are not logged, encoded or not; other values are, as sent.
  EXPECT_EQ(call("GET", "/ws?ticket=t0pS3cretTicketValue&since=5").status, 404);
  EXPECT_EQ(call("GET", "/x?auth=Bearer%20abcdefgh12345678&Api-Key=k&note=a%20b").status, 404);
  EXPECT_EQ(call("GET", "/y?Bearer%20abcdefgh12345678zz&cookie=c1&secret=p%40ss%20w0rd&step=2").status, 404);
  EXPECT_EQ(call("GET", "/z?ticket%3Dt1ck&x=a%26db_pass%3Dp1&Bearer%20abcdefgh12345678zz=1&key_regex=a.*&authToken=a1&max_tokens=5&user%5Bpassword%5D=h2&api_key_2=k&x%3Dpassword=h2").status, 404);

  // A request cannot write a log line of its own.
  EXPECT_EQ(call("GET", "/x%0A2099-01-01%2000:00:00,000%20-%20ERROR%20-%20forged").status, 404);

  const std::string log = log_.str();
  EXPECT_NE(log.find("warning HTTP request failed method=GET path=/nowhere?x=1 status=404 detail=Not Found"),
            std::string::npos) << log;
  EXPECT_NE(log.find("error HTTP request crashed method=POST path=/runner/boom\nstd::logic_error: exploded"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("status=500"), std::string::npos) << "a crash is logged once, as crashed\n" << log;
  EXPECT_NE(log.find("status=409 detail=Prior store is being restructured"), std::string::npos) << log;
  EXPECT_NE(log.find("path=/ws?ticket=****************&since=5 status=404"), std::string::npos) << log;
  EXPECT_NE(log.find("path=/x?auth=****************&Api-Key=****************&note=a%20b status=404"),
            std::string::npos) << log;
  EXPECT_NE(log.find("path=/y?****************&cookie=****************&secret=****************&step=2 status=404"),
            std::string::npos) << log;
  EXPECT_NE(log.find("path=/z?****************&****************&****************&key_regex=a.*&authToken=****************&"
                     "max_tokens=5&user%5Bpassword%5D=****************&api_key_2=****************&"
                     "**************** status=404"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("t0pS3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("abcdefgh"), std::string::npos) << log;
  EXPECT_NE(log.find("path=/x\\x0a2099-01-01 00:00:00,000 - ERROR - forged status=404"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2099-01-01"), std::string::npos) << log;
  EXPECT_EQ(activity_.load(), 10);
}

TEST_F(AppFixture, BrowserGuardAndPreflight) {
  EXPECT_EQ(call("GET", "/health", {{"Origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(call("GET", "/health", {{"Host", "rebound.example"}}).status, 403);
  auto local_page = call("GET", "/health", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(local_page.status, 200);
  EXPECT_EQ(local_page.header("access-control-allow-origin"), "*");
  auto preflight = call("OPTIONS", "/ui/locked",
                        {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
}

TEST_F(AppFixture, RequestHeadsAreJudgedBeforeTheirBodies) {
  http::Request head;
  head.method = "POST";
  head.path = "/internal/runner/llm/finalize";
  head.headers.add("Origin", "https://evil.example");
  const auto refused = app_->screen_head(head);
  ASSERT_TRUE(refused.refusal.has_value());
  EXPECT_EQ(refused.refusal->status, 403);

  head.headers = {};
  EXPECT_FALSE(app_->screen_head(head).body_limit.has_value()) << "recorded payloads can be large";
  head.path = "/runner/update-log";
  EXPECT_FALSE(app_->screen_head(head).body_limit.has_value());
  head.path = "/ui/delete-runs";
  EXPECT_EQ(app_->screen_head(head).body_limit, kUserInterfaceBodyLimit);

  // A declared length over the limit is answered from the head, as any answer is.
  head.headers.add("Origin", "http://localhost:3000");
  head.headers.add("Content-Length", "20000000");
  const auto too_large = app_->screen_head(head);
  ASSERT_TRUE(too_large.refusal.has_value());
  EXPECT_EQ(too_large.refusal->status, 413);
  EXPECT_EQ(too_large.refusal->headers.get("access-control-allow-origin"), "*");

  // A request the server could not read is answered as any other: cross-origin
  // headers for the page that sent it, and a line in the log.
  http::Request unreadable;
  unreadable.method = "POST";
  unreadable.path = "/ui/update-notes";
  unreadable.headers.add("Origin", "http://localhost:3000");
  const auto refusal = app_->refuse_unreadable(unreadable, http::detail_response(413, "Request body too large"));
  EXPECT_EQ(refusal.status, 413);
  EXPECT_EQ(refusal.headers.get("access-control-allow-origin"), "*");
  EXPECT_NE(log_.str().find("HTTP request failed method=POST path=/ui/update-notes status=413 "
                            "detail=Request body too large"),
            std::string::npos) << log_.str();

  // Outside local mode a recording route takes a large body only with a credential.
  ServerApplication shared(AppOptions{.local_mode = false}, logger_);
  shared.router().add({"POST", "/runner/register", [](http::Request&) { return http::json_response(200, {}); }});
  http::Request runner;
  runner.method = "POST";
  runner.path = "/runner/register";
  EXPECT_EQ(shared.screen_head(runner).body_limit, kUserInterfaceBodyLimit);
  runner.headers.add("x-tarnel-agent-token", "t");
  EXPECT_FALSE(shared.screen_head(runner).body_limit.has_value());
  runner.path = "/runner/nowhere";
  EXPECT_EQ(shared.screen_head(runner).body_limit, kUserInterfaceBodyLimit) << "no route takes its body";
}

// One kept-alive loopback connection that sends POSTs and reads their answers.
class RawConnection {
 public:
  // A `receive_buffer` in bytes shrinks what the connection takes in before it reads.
  explicit RawConnection(unsigned short port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  }
  ~RawConnection() { ::close(fd_); }

  // Sends a POST and reads nothing.
  void send_post(const std::string& path, const std::string& body) {
    const std::string message = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < message.size();) {
      const auto n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
  }

  // The answer's body.
  std::string post(const std::string& path, const std::string& body) {
    send_post(path, body);
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) receive();
    const std::string head = pending_.substr(0, head_end);
    const auto length_at = head.find("Content-Length: ");
    if (length_at == std::string::npos) throw std::runtime_error("no Content-Length in " + head);
    const std::size_t length = std::stoul(head.substr(length_at + 16));
    while (pending_.size() < head_end + 4 + length) receive();
    std::string answer = pending_.substr(head_end + 4, length);
    pending_.erase(0, head_end + 4 + length);
    return answer;
  }

 private:
  void receive() {
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    pending_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string pending_;
};

// A worker route answers a cheap request on the I/O thread and any other on a
// worker. Bodies of every size arrive whole on one kept-alive connection, also
// after a body larger than the read-ahead bound.
TEST_F(AppFixture, CheapRequestsAnswerOnTheLoopAndBodiesArriveWhole) {
  RawConnection connection(server_->port());
  for (const std::size_t size : {std::size_t{3}, std::size_t{5}, std::size_t{20'000}, std::size_t{5'000'000},
                                 std::size_t{700}, std::size_t{3}}) {
    const std::string body = std::string(size - 3, 'x') + "end";
    const auto read = json::parse_tolerant(connection.post("/runner/where", body));
    EXPECT_EQ(read["on_loop"], size < 4) << size;
    EXPECT_EQ(read["length"], size);
    EXPECT_EQ(read["tail"], "end");
  }
}

// Work left for after an answer: on the I/O thread it is done before the
// connection's next request is read; a worker does it after handing its answer over.
TEST_F(AppFixture, WorkLeftForAfterTheAnswerIsDone) {
  RawConnection connection(server_->port());
  connection.post("/runner/later", "ab");
  connection.post("/runner/where", "abc");
  EXPECT_EQ(later_runs_.load(), 1);
  EXPECT_TRUE(later_on_loop_.load());

  connection.post("/runner/later", "on a worker");
  for (int waited = 0; later_runs_.load() < 2 && waited < 500; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(later_runs_.load(), 2);
  EXPECT_FALSE(later_on_loop_.load());
}

// Work that later requests must see done: after an answer on the I/O thread it is
// done before any other connection's request is read, and its time counts
// against the route's budget; a worker does it before handing its answer over.
TEST_F(AppFixture, WorkCompletingAnAnswerIsDoneBeforeLaterRequests) {
  RawConnection connection(server_->port());
  RawConnection other(server_->port());
  connection.post("/runner/complete", "20");
  EXPECT_TRUE(json::parse_tolerant(other.post("/runner/where", "abc"))["on_loop"].get<bool>());
  EXPECT_EQ(completions_.load(), 1);
  EXPECT_TRUE(completed_on_loop_.load());

  connection.post("/runner/complete", "0");  // the route went over its budget
  EXPECT_EQ(completions_.load(), 2);
  EXPECT_FALSE(completed_on_loop_.load());

  connection.post("/runner/complete", "0   ");  // not cheap: on a worker
  EXPECT_EQ(completions_.load(), 3);
  EXPECT_FALSE(completed_on_loop_.load());
}

// Nor does that work wait for its answer to be written: a client that stops
// reading must not keep the work from being done.
TEST_F(AppFixture, WorkCompletingAnAnswerDoesNotWaitForTheAnswerToBeRead) {
  RawConnection stalled(server_->port(), 4096);
  stalled.send_post("/runner/complete-large", "");
  for (int waited = 0; completions_.load() < 1 && waited < 500; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(completions_.load(), 1);
}

// An inline answer over the budget sends the route's next requests to workers;
// after those it tries inline again, and another route is not affected.
TEST_F(AppFixture, SlowInlineAnswerSendsTheNextRequestsToWorkers) {
  RawConnection connection(server_->port());
  const auto on_loop = [&](const char* path, const char* body) {
    return json::parse_tolerant(connection.post(path, body))["on_loop"].get<bool>();
  };
  EXPECT_TRUE(on_loop("/runner/sleep", "0"));
  EXPECT_TRUE(on_loop("/runner/sleep", "5"));  // over the budget
  EXPECT_TRUE(on_loop("/runner/where", "abc"));
  for (unsigned i = 0; i < InlineBudget::kRequestsOnWorkers; ++i) EXPECT_FALSE(on_loop("/runner/sleep", "0")) << i;
  EXPECT_TRUE(on_loop("/runner/sleep", "0"));
  EXPECT_TRUE(on_loop("/runner/sleep", "0"));
}

}  // namespace
}  // namespace tarnel::server

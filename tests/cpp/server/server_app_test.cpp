// The application behind a real listener, spoken to over loopback.
#include "server/app/server_app.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include "common/http_client.hpp"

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
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http_client::send({.method = method, .url = base_ + path, .headers = std::move(headers)});
  }

  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<ServerApplication> app_;
  std::unique_ptr<http::HttpServer> server_;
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

  const std::string log = log_.str();
  EXPECT_NE(log.find("warning HTTP request failed method=GET path=/nowhere?x=1 status=404 detail=Not Found"),
            std::string::npos) << log;
  EXPECT_NE(log.find("error HTTP request crashed method=POST path=/runner/boom\nstd::logic_error: exploded"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("status=500"), std::string::npos) << "a crash is logged once, as crashed\n" << log;
  EXPECT_NE(log.find("status=409 detail=Prior store is being restructured"), std::string::npos) << log;
  EXPECT_EQ(activity_.load(), 5);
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

}  // namespace
}  // namespace tarnel::server

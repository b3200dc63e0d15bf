/*
 * Checks how allowed origins are read from a setting, which requests the local guard lets through,
 * and what headers cross-origin answers carry. Requests are built in memory and handed straight to
 * the functions, so no server or socket takes part. The same policy value feeds both the guard and
 * the header functions, either the default one, which admits any origin by CORS rules, or one
 * parsed from a list.
 */
#include "server/app/cors.hpp"

#include <gtest/gtest.h>

namespace tarnel::server {
namespace {

http::Request with_headers(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.path = "/ui/runs";
  for (auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

TEST(Cors, OriginsSetting) {
  // A null setting and one holding just commas and blanks both leave the list unrestricted, so a
  // stray comma cannot turn into an empty origin that nothing matches.
  EXPECT_TRUE(parse_cors_origins(nullptr).allow_any());
  EXPECT_TRUE(parse_cors_origins(" , ,").allow_any());
  const auto two = parse_cors_origins("https://a.example, https://b.example");
  EXPECT_EQ(two.allowed_origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST(Cors, LocalGuardRefusesForeignHostsAndBrowserOrigins) {
  const CorsPolicy any;
  const CorsPolicy listed = parse_cors_origins("https://ui.example");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    // Points at one of the two policies above, which must outlive the table.
    const CorsPolicy* policy;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{{"Host", "127.0.0.1:5959"}}, &any, true},
      {{{"Host", "localhost:5959"}}, &any, true},
      {{{"Host", "[::1]:5959"}}, &any, true},
      {{}, &any, true},  // no Host at all (HTTP/1.0 tools)
      {{{"Host", "evil.example:5959"}}, &any, false},  // DNS rebinding
      {{{"Host", "127.0.0.1.evil.example"}}, &any, false},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "http://localhost:3000"}}, &any, true},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "tauri://localhost"}}, &any, true},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "chrome-extension://abcdefghijklmnop"}}, &any, false},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "moz-extension://1234"}}, &any, false},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "Safari-Web-Extension://x"}}, &any, false},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "safari-extension://com.example.ext-ABC123"}}, &any, false},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "webkit-extension://x"}}, &any, false},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "https://evil.example"}}, &any, false},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "null"}}, &any, false},
      {{{"Host", "127.0.0.1:5959"}, {"Origin", "https://ui.example"}}, &listed, true},
      {{{"Host", "my-box:5959"}}, &any, true},  // the configured HOST
  };
  for (const auto& c : cases) {
    const auto refusal = guard_local_request(with_headers(c.headers), *c.policy, "my-box");
    // The failure label is the last header's value, the Origin where a row has one. The empty
    // check matters because back() on an empty vector is undefined.
    EXPECT_EQ(!refusal.has_value(), c.allowed) << (c.headers.empty() ? "" : c.headers.back().second);
    if (refusal) EXPECT_EQ(refusal->status, 403);
  }
}

TEST(Cors, PreflightAndAnswerHeaders) {
  const CorsPolicy listed = parse_cors_origins("https://ui.example");
  auto preflight = with_headers({{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "POST"}}, "OPTIONS");
  auto answer = answer_preflight(preflight, listed);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.get("access-control-allow-origin"), "https://ui.example");
  EXPECT_EQ(answer->headers.get("access-control-allow-headers"), "Authorization, Content-Type, x-tarnel-agent-token");

  auto other = with_headers({{"Origin", "https://other.example"}, {"Access-Control-Request-Method", "GET"}}, "OPTIONS");
  // An origin outside the list is still answered as a preflight, with 400. An OPTIONS request
  // without the two headers gives no answer at all.
  EXPECT_EQ(answer_preflight(other, listed)->status, 400);
  EXPECT_FALSE(answer_preflight(with_headers({}, "OPTIONS"), listed).has_value());

  http::Response plain;
  // With the default policy the answer is "*", whereas a listed origin is echoed back by name.
  add_cors_headers(with_headers({{"Origin", "http://localhost:1"}}), CorsPolicy{}, plain);
  EXPECT_EQ(plain.headers.get("access-control-allow-origin"), "*");
}

}  // namespace
}  // namespace tarnel::server

// One-time WebSocket tickets.
#include "server/auth/ws_tickets.hpp"

#include <gtest/gtest.h>

#include "server/auth_test_support.hpp"

namespace tarnel::server::auth {
namespace {

TEST(WsTickets, WorkOnceAndExpireAfterSixtySeconds) {
  // The store reads the time through this variable, so the test moves the clock by assigning to
  // it. It is captured by reference and must outlive the store.
  auto now = std::chrono::steady_clock::time_point{};
  WsTicketStore store([&now] { return now; });
  AuthIdentity user{.kind = "user", .org_id = "acme", .user_id = "u1"};

  const std::string ticket = store.issue(user);
  // 43 characters is the length of 32 bytes in base64url without padding, and the alphabet below
  // is the base64url one.
  EXPECT_EQ(ticket.size(), 43u);
  EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // This second ticket is not redeemed, so it is one the closing size check expects to be gone.
  EXPECT_NE(store.issue(user), ticket);
  EXPECT_EQ(store.consume(ticket), user);
  EXPECT_EQ(store.consume(ticket), std::nullopt);
  EXPECT_EQ(store.consume(""), std::nullopt);
  EXPECT_EQ(store.consume("unknown"), std::nullopt);

  const std::string late = store.issue(user);
  // One second past the lifetime of 60.
  now += std::chrono::seconds(61);
  EXPECT_EQ(store.consume(late), std::nullopt);
  // Tickets nobody used are gone once they expire.
  EXPECT_EQ(store.size(), 0u);
}

TEST(WsTickets, ProcessMapAnswersTheRouteShape) {
  // Issue and consume are free functions that share one store, so a ticket from the first is known
  // to the second.
  const json::Value issued = issue_ws_ticket(local_identity());
  EXPECT_EQ(issued["expires_in_seconds"], 60);
  EXPECT_EQ(consume_ws_ticket(issued["ticket"].get<std::string>()), local_identity());
  EXPECT_EQ(consume_ws_ticket(std::nullopt), std::nullopt);
}

TEST(WsTickets, WebSocketIdentityByMode) {
  http::Request upgrade;
  {
    testing::AuthEnvironment env;
    // In the default environment no ticket is needed.
    EXPECT_EQ(websocket_identity(upgrade), local_identity());
  }
  testing::AuthEnvironment env({{"TARNEL_AUTH_MODE", "test-jwt"}});
  AuthIdentity user{.kind = "user", .org_id = "acme", .user_id = "u1"};
  EXPECT_EQ(websocket_identity(upgrade), std::nullopt);
  upgrade.query_params = {{"ticket", issue_ws_ticket(user)["ticket"].get<std::string>()}};
  EXPECT_EQ(websocket_identity(upgrade), user);
  // The request is unchanged, but its ticket was spent by the call before.
  EXPECT_EQ(websocket_identity(upgrade), std::nullopt);
  testing::AuthEnvironment::set("TARNEL_AUTH_MODE", "oidc");
  // A fresh ticket, so the refusal below comes from the changed mode and not from reuse.
  upgrade.query_params = {{"ticket", issue_ws_ticket(user)["ticket"].get<std::string>()}};
  EXPECT_EQ(websocket_identity(upgrade), std::nullopt);
}

}  // namespace
}  // namespace tarnel::server::auth

#pragma once
// One-time WebSocket tickets: a user interface trades its bearer token for a
// short-lived ticket (POST /auth/ws-ticket) and opens /ws?ticket=... with it,
// since browsers cannot set headers on a WebSocket upgrade.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json_text.hpp"
#include "server/auth/identity.hpp"
#include "server/http/http_message.hpp"

namespace tarnel::server::auth {

inline constexpr int WS_TICKET_TTL_SECONDS = 60;

// The ticket map. Thread-safe: every member takes the map's lock.
class WsTicketStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit WsTicketStore(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // A fresh ticket (43 URL-safe base64 characters of 32 random bytes) for
  // `identity`, valid for 60 s. Expired tickets are dropped on the way.
  std::string issue(const AuthIdentity& identity);
  // The identity of `ticket` when it exists and has not expired; the ticket is
  // used up either way. Empty text and unknown tickets give nullopt.
  std::optional<AuthIdentity> consume(const std::string& ticket);
  std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point expires;
    AuthIdentity identity;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);

  Clock clock_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> tickets_;
};

// The process's ticket map.
WsTicketStore& ws_tickets();

// {"ticket", "expires_in_seconds": 60} for `identity`, from the process's map.
json::Value issue_ws_ticket(const AuthIdentity& identity);
// The identity the ticket was issued for, once; nullopt for none, empty,
// unknown, used or expired tickets.
std::optional<AuthIdentity> consume_ws_ticket(const std::optional<std::string>& ticket);

// Who opens the user-interface WebSocket: the local identity in local mode,
// else the identity of the upgrade's `ticket` query parameter (used up here).
// nullopt means the socket must be closed with 1008; an invalid mode refuses
// too. Never throws and never blocks, so it may run on the I/O thread.
std::optional<AuthIdentity> websocket_identity(const http::Request& upgrade);

}  // namespace tarnel::server::auth

/*
 * Issues random tickets that stand for an identity and redeems each at most once. One mutex guards
 * the map; issuing and redeeming both sweep out expired entries while holding it. The free
 * functions share a single process-wide store, through which a WebSocket upgrade is resolved
 * unless the mode is local.
 */
#include "server/auth/ws_tickets.hpp"

#include "common/base64.hpp"
#include "common/random_id.hpp"
#include "server/auth/auth_error.hpp"
#include "server/auth/auth_settings.hpp"

namespace tarnel::server::auth {

std::string WsTicketStore::issue(const AuthIdentity& identity) {
  std::string ticket = base64::encode_urlsafe_unpadded(random_id::secure_bytes(32));
  const auto now = clock_();
  std::lock_guard guard(lock_);
  // Dropping expired tickets here as well keeps the map bounded by the tickets of
  // the last minute, even when tickets are issued and never used.
  drop_expired(now);
  // A ticket issued at second 100 expires at 160 and is already refused at exactly 160, as the
  // sweep compares with <=.
  tickets_[ticket] = Entry{now + std::chrono::seconds(WS_TICKET_TTL_SECONDS), identity};
  return ticket;
}

std::optional<AuthIdentity> WsTicketStore::consume(const std::string& ticket) {
  if (ticket.empty()) return std::nullopt;
  const auto now = clock_();
  std::lock_guard guard(lock_);
  drop_expired(now);
  const auto found = tickets_.find(ticket);
  if (found == tickets_.end()) return std::nullopt;
  // The entry is moved out first because erase destroys it. Lookup and erase happen under one
  // lock, so two upgrades racing with the same ticket cannot both succeed.
  Entry entry = std::move(found->second);
  tickets_.erase(found);
  if (entry.expires <= now) return std::nullopt;
  return std::move(entry.identity);
}

std::size_t WsTicketStore::size() const {
  std::lock_guard guard(lock_);
  return tickets_.size();
}

// The caller must hold lock_; taking it here would deadlock, since std::mutex is not recursive.
void WsTicketStore::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(tickets_, [now](const auto& item) { return item.second.expires <= now; });
}

WsTicketStore& ws_tickets() {
  static auto* store = new WsTicketStore();  // never destroyed: sockets may still ask at exit
  return *store;
}

json::Value issue_ws_ticket(const AuthIdentity& identity) {
  json::Value out = json::Value::object();
  out["ticket"] = ws_tickets().issue(identity);
  out["expires_in_seconds"] = WS_TICKET_TTL_SECONDS;
  return out;
}

std::optional<AuthIdentity> consume_ws_ticket(const std::optional<std::string>& ticket) {
  if (!ticket) return std::nullopt;
  return ws_tickets().consume(*ticket);
}

std::optional<AuthIdentity> websocket_identity(const http::Request& upgrade) {
  try {
    if (is_local_auth_mode()) return local_identity();
  } catch (const AuthConfigError&) {
    return std::nullopt;
  }
  return consume_ws_ticket(upgrade.query_param("ticket"));
}

}  // namespace tarnel::server::auth

#pragma once
// The audience of a user-interface WebSocket opened with a one-time ticket:
// the identity the ticket was issued for, and which projects it may read.
#include <optional>
#include <string>

#include "server/push/push_hub.hpp"

namespace tarnel::server {

// Uses the ticket up. nullopt for a missing, unknown, used or expired ticket.
// The project check asks the store once per project and socket, then keeps the
// answer for 30 s, so a push rarely waits on the store and a removed member
// stops receiving a project's pushes within that time.
std::optional<UiAudience> audience_for_ws_ticket(const std::optional<std::string>& ticket);

}  // namespace tarnel::server

#pragma once
// The audience of a user-interface WebSocket opened with a one-time ticket:
// the identity the ticket was issued for, and which projects it may read.
#include <optional>
#include <string>

#include "server/push/push_hub.hpp"

namespace tarnel::server {

// Uses the ticket up. nullopt for a missing, unknown, used or expired ticket.
// The project check asks the store once per project and socket, then keeps the
// answer for 30 s or until project access changes, so a push rarely waits on the
// store and a removed member receives none of the project's pushes after.
std::optional<UiAudience> audience_for_ws_ticket(const std::optional<std::string>& ticket);

// Every socket's kept answers are stale from now: a membership changed, or a
// project was deleted. Thread-safe.
void project_access_changed();

}  // namespace tarnel::server

#pragma once
// Key sets (JWKS) of the identity provider, one client per key-set location:
// each keeps its fetched keys for an hour, and a key id it does not know makes it
// fetch the set once more (the provider may have rotated its keys), unless a
// fetch of the last 30 s did not bring a key id asked for: anyone can send a
// made-up key id, and must not make the server call the provider at will. At
// most 8 clients are kept; the least recently used is dropped.
#include <optional>
#include <string>

#include "server/auth/rsa_jwk.hpp"

namespace tarnel::server::auth {

inline constexpr int KEY_SET_TTL_SECONDS = 3600;
inline constexpr std::size_t KEY_SET_CLIENTS_MAX = 8;
inline constexpr double KEY_SET_TIMEOUT_SECONDS = 10.0;
inline constexpr int KEY_SET_REFETCH_COOLDOWN_SECONDS = 30;

// The signing key `kid` of the key set at `jwks_uri`, or nullopt when the set
// cannot be fetched or read, or holds no such key after one refresh.
// Thread-safe; fetches run outside the lock and may be repeated by another thread.
std::optional<SigningKey> find_signing_key(const std::string& jwks_uri, const std::string& kid);

// Forgets every key set (tests).
void clear_key_set_cache();

}  // namespace tarnel::server::auth

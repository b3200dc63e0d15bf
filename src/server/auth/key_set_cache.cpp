#include "server/auth/key_set_cache.hpp"

#include <chrono>
#include <list>
#include <mutex>
#include <vector>

#include "server/auth/jwt_parts.hpp"
#include "server/auth/provider_fetch.hpp"

namespace tarnel::server::auth {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct CachedKeySet {
  std::string uri;
  SteadyClock::time_point fetched;
  std::vector<SigningKey> keys;
  // When a fetch last failed to bring a key id asked for, if ever.
  std::optional<SteadyClock::time_point> fruitless;
};

std::mutex cache_lock;
std::list<CachedKeySet> key_sets;  // most recently used first

std::optional<std::vector<SigningKey>> fetch_keys(const std::string& uri) {
  const auto document = fetch_json_document(uri, KEY_SET_TIMEOUT_SECONDS);
  if (!document) return std::nullopt;
  return parse_signing_keys(*document);
}

std::optional<SigningKey> key_with_id(const std::vector<SigningKey>& keys, const std::string& kid) {
  for (const auto& key : keys) {
    if (key.kid == kid) return key;
  }
  return std::nullopt;
}

struct CachedKeys {
  std::vector<SigningKey> keys;
  bool may_refetch = true;  // for a key id the set does not hold
};

// The cached keys of `uri` when fresh, moving its client to the front.
std::optional<CachedKeys> cached_keys(const std::string& uri, SteadyClock::time_point now) {
  std::lock_guard guard(cache_lock);
  for (auto it = key_sets.begin(); it != key_sets.end(); ++it) {
    if (it->uri != uri) continue;
    key_sets.splice(key_sets.begin(), key_sets, it);
    if (now - it->fetched >= std::chrono::seconds(KEY_SET_TTL_SECONDS)) return std::nullopt;
    const bool cooling = it->fruitless && now - *it->fruitless < std::chrono::seconds(KEY_SET_REFETCH_COOLDOWN_SECONDS);
    return CachedKeys{it->keys, !cooling};
  }
  return std::nullopt;
}

void store_keys(const std::string& uri, SteadyClock::time_point fetched, std::vector<SigningKey> keys) {
  std::lock_guard guard(cache_lock);
  std::erase_if(key_sets, [&uri](const CachedKeySet& set) { return set.uri == uri; });
  key_sets.push_front({uri, fetched, std::move(keys), std::nullopt});
  while (key_sets.size() > KEY_SET_CLIENTS_MAX) key_sets.pop_back();
}

void note_fruitless_fetch(const std::string& uri, SteadyClock::time_point when) {
  std::lock_guard guard(cache_lock);
  for (auto& set : key_sets) {
    if (set.uri == uri) set.fruitless = when;
  }
}

std::optional<std::vector<SigningKey>> refresh(const std::string& uri) {
  const auto fetched = SteadyClock::now();
  auto keys = fetch_keys(uri);
  if (keys) store_keys(uri, fetched, *keys);
  return keys;
}

}  // namespace

std::optional<SigningKey> find_signing_key(const std::string& jwks_uri, const std::string& kid) {
  if (auto cached = cached_keys(jwks_uri, SteadyClock::now())) {
    if (auto key = key_with_id(cached->keys, kid)) return key;
    // A token's key id is anyone's to choose: after a fetch that did not bring
    // one, others wait for the cool-down instead of each calling the provider.
    if (!cached->may_refetch) return std::nullopt;
  }
  // Missing, stale, or without this key id (the provider may have rotated its keys).
  auto keys = refresh(jwks_uri);
  if (!keys) return std::nullopt;
  auto key = key_with_id(*keys, kid);
  if (!key) note_fruitless_fetch(jwks_uri, SteadyClock::now());
  return key;
}

void clear_key_set_cache() {
  std::lock_guard guard(cache_lock);
  key_sets.clear();
}

}  // namespace tarnel::server::auth

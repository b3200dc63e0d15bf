/*
 * Finds an issuer's key set location through its discovery document and remembers the answer for a
 * limited time. A lookup copies the cached entry under the lock, fetches without it on a miss,
 * then stores the result, so concurrent misses may each fetch and the last one stored stays.
 */
#include "server/auth/oidc_discovery.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "server/auth/auth_error.hpp"
#include "server/auth/provider_fetch.hpp"

namespace tarnel::server::auth {
namespace {

// What the server needs of the document: its key set location, or none.
struct CachedDocument {
  std::string issuer;
  std::chrono::steady_clock::time_point expires;
  std::optional<std::string> jwks_uri;
};

std::mutex cache_lock;
// A single slot: looking up another issuer replaces the entry.
std::optional<CachedDocument> cached;

std::optional<std::string> fetch_jwks_uri(const std::string& url) {
  const auto document = fetch_json_document(url, OIDC_DISCOVERY_TIMEOUT_SECONDS);
  // Thrown before anything is stored, so the next call tries the fetch again.
  if (!document) throw AuthConfigError("Could not load OIDC discovery document from " + url + ".");
  // A document that is not an object is treated like one without the member.
  const auto found = document->is_object() ? document->find("jwks_uri") : document->end();
  if (found == document->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::string discovered_jwks_uri(const std::string& issuer) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<CachedDocument> entry;
  {
    std::lock_guard guard(cache_lock);
    if (cached && cached->issuer == issuer && cached->expires > now) entry = cached;
  }
  if (!entry) {
    // Fetched outside the lock: a slow provider must not hold up other readers.
    entry = CachedDocument{issuer, now + std::chrono::seconds(OIDC_DISCOVERY_TTL_SECONDS),
                           fetch_jwks_uri(issuer + "/.well-known/openid-configuration")};
    std::lock_guard guard(cache_lock);
    cached = entry;
  }
  // The missing location is cached too, so calls keep failing here without a new fetch until the
  // entry expires.
  if (!entry->jwks_uri) throw AuthConfigError("OIDC discovery document is missing jwks_uri.");
  return *entry->jwks_uri;
}

void clear_discovery_cache() {
  std::lock_guard guard(cache_lock);
  cached.reset();
}

}  // namespace tarnel::server::auth

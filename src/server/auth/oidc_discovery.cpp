#include "server/auth/oidc_discovery.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "common/json_text.hpp"
#include "server/auth/auth_error.hpp"
#include "server/auth/provider_fetch.hpp"

namespace tarnel::server::auth {
namespace {

struct CachedDocument {
  std::string issuer;
  std::chrono::steady_clock::time_point expires;
  json::Value document;
};

std::mutex cache_lock;
std::optional<CachedDocument> cached;

json::Value fetch_document(const std::string& url) {
  auto document = fetch_json_document(url, OIDC_DISCOVERY_TIMEOUT_SECONDS);
  if (!document) throw AuthConfigError("Could not load OIDC discovery document from " + url + ".");
  return std::move(*document);
}

}  // namespace

std::string discovered_jwks_uri(const std::string& issuer) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<json::Value> document;
  {
    std::lock_guard guard(cache_lock);
    if (cached && cached->issuer == issuer && cached->expires > now) document = cached->document;
  }
  if (!document) {
    // Fetched outside the lock: a slow provider must not hold up other issuers' readers.
    document = fetch_document(issuer + "/.well-known/openid-configuration");
    std::lock_guard guard(cache_lock);
    cached = CachedDocument{issuer, now + std::chrono::seconds(OIDC_DISCOVERY_TTL_SECONDS), *document};
  }
  if (!document->is_object() || !document->contains("jwks_uri") || !(*document)["jwks_uri"].is_string()) {
    throw AuthConfigError("OIDC discovery document is missing jwks_uri.");
  }
  return (*document)["jwks_uri"].get<std::string>();
}

void clear_discovery_cache() {
  std::lock_guard guard(cache_lock);
  cached.reset();
}

}  // namespace tarnel::server::auth

/*
 * Keeps one process-wide preparer behind a mutex and shapes prior metadata for storage. Installing
 * swaps the function and fetching copies it, so the lock is never held while a preparer runs.
 */
#include "server/internal_api/runtime_priors.hpp"

#include <array>
#include <mutex>

namespace tarnel::server {
namespace {

std::mutex preparer_lock;
RuntimePriorPreparer installed;

constexpr std::array<std::string_view, 6> kRuntimePriorApiTypes = {
    "httpx.Client.send", "httpx.AsyncClient.send", "requests.Session.send", "aiohttp.ClientSession._request",
    "urllib3.HTTPConnectionPool.urlopen", "claude_code.messages"};

constexpr std::array<const char*, 12> kPersistedMembers = {
    "retrieval_id",          "inherited_prior_ids", "retrieved_priors", "applied_priors",
    "rendered_priors_block", "injection_anchor",    "model",            "latency_tier",
    "retrieval_latency_ms",  "retrieval_status",    "warning_message",  "error_message"};

}  // namespace

// The match is exact and case-sensitive.
bool is_runtime_prior_api_type(std::string_view api_type) {
  for (const auto known : kRuntimePriorApiTypes) {
    if (known == api_type) return true;
  }
  return false;
}

void set_runtime_prior_preparer(RuntimePriorPreparer preparer) {
  std::lock_guard guard(preparer_lock);
  installed = std::move(preparer);
}

// The returned copy stays callable even if another thread replaces or removes the installed one
// meanwhile.
RuntimePriorPreparer runtime_prior_preparer() {
  std::lock_guard guard(preparer_lock);
  return installed;
}

json::Value build_prior_metadata_persistence_payload(const json::Value& metadata) {
  json::Value payload = json::Value::object();
  for (const char* key : kPersistedMembers) {
    const auto it = metadata.is_object() ? metadata.find(key) : metadata.end();
    // All twelve keys are present in the result, null where the metadata lacks them or is not an
    // object. {"model": "m", "status": "ok"} gives "m" for model, "" for the block and null for
    // the other ten; status is dropped.
    payload[key] = metadata.is_object() && it != metadata.end() ? *it : json::Value();
  }
  if (payload["rendered_priors_block"].is_null()) payload["rendered_priors_block"] = "";
  return payload;
}

}  // namespace tarnel::server

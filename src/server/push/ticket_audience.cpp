/*
 * Turns a one-time ticket into an audience whose project check remembers its answers. The check
 * uses a kept answer while it is young enough and no access change has raised the shared
 * generation counter; otherwise it asks again and stores the result.
 */
#include "server/push/ticket_audience.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "server/auth/auth_error.hpp"
#include "server/auth/request_identity.hpp"
#include "server/auth/ws_tickets.hpp"

namespace tarnel::server {

namespace {

constexpr std::chrono::seconds kProjectAnswerLifetime{30};

// Bumped whenever project access changes; an answer kept from an older one is not used.
std::atomic<std::uint64_t> access_generation{0};

struct KeptAnswer {
  bool allowed = false;
  std::chrono::steady_clock::time_point until;
  std::uint64_t generation = 0;
};

struct ProjectAnswers {
  std::mutex lock;
  std::map<std::string, KeptAnswer> answers;
};

// Only the two auth errors count as a refusal; another exception passes through, and then no
// answer is kept.
bool identity_may_read(const auth::AuthIdentity& identity, const std::string& project_id) {
  try {
    auth::require_project_access(identity, project_id, "viewer");
    return true;
  } catch (const auth::AuthError&) {
    return false;
  } catch (const auth::AuthConfigError&) {
    return false;
  }
}

}  // namespace

std::optional<UiAudience> audience_for_ws_ticket(const std::optional<std::string>& ticket) {
  std::optional<auth::AuthIdentity> identity = auth::consume_ws_ticket(ticket);
  if (!identity) return std::nullopt;
  // Shared, so that copies of the check use one cache: an answer found through one copy serves the
  // others.
  auto answers = std::make_shared<ProjectAnswers>();
  UiAudience audience;
  audience.may_read_project = [identity = std::move(*identity), answers](const std::string& project_id) {
    const auto now = std::chrono::steady_clock::now();
    // Read before asking the store: a change during the question makes this answer stale too.
    const std::uint64_t generation = access_generation.load();
    {
      std::lock_guard guard(answers->lock);
      const auto it = answers->answers.find(project_id);
      if (it != answers->answers.end() && it->second.until > now && it->second.generation == generation) {
        return it->second.allowed;
      }
    }
    // Asked without the lock, so a slow store does not block lookups of other projects; two
    // threads may ask the same question at once.
    const bool allowed = identity_may_read(identity, project_id);
    std::lock_guard guard(answers->lock);
    answers->answers[project_id] = {allowed, now + kProjectAnswerLifetime, generation};
    return allowed;
  };
  return audience;
}

void project_access_changed() { ++access_generation; }

}  // namespace tarnel::server

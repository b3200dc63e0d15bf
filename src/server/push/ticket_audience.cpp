#include "server/push/ticket_audience.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "server/auth/auth_error.hpp"
#include "server/auth/request_identity.hpp"
#include "server/auth/ws_tickets.hpp"

namespace tarnel::server {

namespace {

constexpr std::chrono::seconds kProjectAnswerLifetime{30};

struct ProjectAnswers {
  std::mutex lock;
  std::map<std::string, std::pair<bool, std::chrono::steady_clock::time_point>> answers;
};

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
  auto answers = std::make_shared<ProjectAnswers>();
  UiAudience audience;
  audience.may_read_project = [identity = std::move(*identity), answers](const std::string& project_id) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard guard(answers->lock);
      const auto it = answers->answers.find(project_id);
      if (it != answers->answers.end() && it->second.second > now) return it->second.first;
    }
    const bool allowed = identity_may_read(identity, project_id);
    std::lock_guard guard(answers->lock);
    answers->answers[project_id] = {allowed, now + kProjectAnswerLifetime};
    return allowed;
  };
  return audience;
}

}  // namespace tarnel::server

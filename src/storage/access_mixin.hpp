#pragma once
// The access operations of the storage facade: organisations, users within
// them, project members with their roles and project agents with their tokens.
// Members and agents live only in backends that offer AccessOperations (SQLite,
// Foundry); elsewhere those operations throw NotAvailableError.
//
// An agent token is shown once, when the agent is created; the store keeps only
// its SHA-256 digest. Thread-safe.
#include <optional>
#include <string>

#include "storage/backend_source.hpp"
#include "storage/rows.hpp"

namespace tarnel::storage {

inline constexpr const char* AGENT_TOKEN_PREFIX = "tarnel_";

// "tarnel_" + 43 URL-safe Base64 characters of 32 secure random bytes.
std::string generate_agent_token();
// Lower-case hex SHA-256 of the token's UTF-8 bytes.
std::string hash_agent_token(const std::string& token);

class AccessMixin : public virtual BackendSource {
 public:
  // Ensures the org (named by its id) and creates or updates the user in it; an
  // empty name or e-mail never replaces a stored one.
  void upsert_user_in_org(const std::string& user_id, const std::string& full_name, const std::string& email,
                          const std::string& org_id);
  void ensure_org(const std::string& org_id, const std::string& name);

  // The role is trimmed and lower-cased; anything but "admin", "editor" or
  // "viewer" throws BadRequestError "Invalid project role: '<role>'".
  void upsert_project_member(const std::string& project_id, const std::string& user_id, const std::string& role);
  std::optional<Row> get_project_member(const std::string& project_id, const std::string& user_id);
  Rows get_project_members(const std::string& project_id);
  void delete_project_member(const std::string& project_id, const std::string& user_id);
  // Normalised project rows with the member's role.
  Rows get_projects_for_user(const std::string& user_id, const OptText& org_id = std::nullopt);

  // The new agent's row plus `token`. A blank name becomes "Agent".
  Row create_project_agent(const std::string& project_id, const std::string& name,
                           const OptText& created_by_user_id = std::nullopt);
  Rows get_project_agents(const std::string& project_id);
  // The agent holding the token, revoked or not; the caller refuses revoked
  // agents and agents of another project.
  std::optional<Row> get_project_agent_by_token(const std::string& token);
  void touch_project_agent_used(const std::string& agent_id);
  void revoke_project_agent(const std::string& project_id, const std::string& agent_id);

 private:
  std::pair<std::shared_ptr<DatabaseBackend>, AccessOperations*> access();
};

}  // namespace tarnel::storage

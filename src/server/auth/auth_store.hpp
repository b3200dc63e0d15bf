#pragma once
// The stored rows the checks read and write: agents by token, project members,
// and the users that sign in. An interface, so the checks can be exercised
// without a store; the process uses the storage facade's access operations.
#include <memory>
#include <optional>
#include <string>

#include "storage/rows.hpp"

namespace tarnel::server::auth {

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The agent row whose token hash is SHA-256(token), revoked or not; nullopt when none.
  virtual std::optional<storage::Row> find_agent_by_token(const std::string& token) = 0;
  virtual void touch_agent_used(const std::string& agent_id) = 0;
  // The member row (with "role") of `user_id` in `project_id`, or nullopt.
  virtual std::optional<storage::Row> get_project_member(const std::string& project_id,
                                                         const std::string& user_id) = 0;
  // Files the user under the organisation (created when missing) and writes its
  // name and e-mail (empty ones keep what is stored).
  virtual void upsert_user_in_org(const std::string& user_id, const std::string& full_name,
                                  const std::string& email, const std::string& org_id) = 0;
};

// The store the checks use: by default the access group of the storage facade `DB()`. Tests may put
// another in place (and nullptr back for the default). Thread-safe.
std::shared_ptr<AuthStore> auth_store();
void set_auth_store(std::shared_ptr<AuthStore> store);

}  // namespace tarnel::server::auth

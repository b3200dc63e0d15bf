/*
 * Forwards the row reads and writes of the access checks to the storage facade and holds the
 * process-wide pointer through which the checks reach a store. auth_store hands out a shared_ptr
 * copy, so a caller's store stays alive even if set_auth_store replaces it meanwhile.
 */
#include "server/auth/auth_store.hpp"

#include <mutex>

#include "storage/database_manager.hpp"

namespace tarnel::server::auth {
namespace {

// The storage facade's access group.
class FacadeAuthStore final : public AuthStore {
 public:
  std::optional<storage::Row> find_agent_by_token(const std::string& token) override {
    return storage::DB().get_project_agent_by_token(token);
  }
  void touch_agent_used(const std::string& agent_id) override { storage::DB().touch_project_agent_used(agent_id); }
  std::optional<storage::Row> get_project_member(const std::string& project_id, const std::string& user_id) override {
    return storage::DB().get_project_member(project_id, user_id);
  }
  void upsert_user_in_org(const std::string& user_id, const std::string& full_name, const std::string& email,
                          const std::string& org_id) override {
    storage::DB().upsert_user_in_org(user_id, full_name, email, org_id);
  }
};

// Guards the pointer below, not the calls made on the store.
std::mutex store_lock;
std::shared_ptr<AuthStore> current_store;

}  // namespace

std::shared_ptr<AuthStore> auth_store() {
  std::lock_guard guard(store_lock);
  // Created on first use, and again after set_auth_store(nullptr).
  if (!current_store) current_store = std::make_shared<FacadeAuthStore>();
  return current_store;
}

void set_auth_store(std::shared_ptr<AuthStore> store) {
  std::lock_guard guard(store_lock);
  current_store = std::move(store);
}

}  // namespace tarnel::server::auth

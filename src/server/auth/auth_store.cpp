#include "server/auth/auth_store.hpp"

#include <mutex>

#include "common/hash_input.hpp"
#include "storage/database_backend.hpp"
#include "storage/database_manager.hpp"
#include "storage/errors.hpp"

namespace tarnel::server::auth {
namespace {

// The configured backend's organisation, member and agent operations.
storage::AccessOperations& access(const std::shared_ptr<storage::DatabaseBackend>& backend) {
  auto* operations = dynamic_cast<storage::AccessOperations*>(backend.get());
  if (operations == nullptr) {
    throw storage::NotAvailableError("The storage backend keeps no organisations, members or agent tokens.");
  }
  return *operations;
}

class FacadeAuthStore final : public AuthStore {
 public:
  std::optional<storage::Row> find_agent_by_token(const std::string& token) override {
    auto backend = storage::DB().backend();
    return access(backend).get_project_agent_by_token_hash_query(hashing::hash_input(token));
  }

  void touch_agent_used(const std::string& agent_id) override {
    auto backend = storage::DB().backend();
    access(backend).touch_project_agent_used_query(agent_id);
  }

  std::optional<storage::Row> get_project_member(const std::string& project_id, const std::string& user_id) override {
    auto backend = storage::DB().backend();
    return access(backend).get_project_member_query(project_id, user_id);
  }

  void upsert_user_in_org(const std::string& user_id, const std::string& full_name, const std::string& email,
                          const std::string& org_id) override {
    auto backend = storage::DB().backend();
    if (auto* operations = dynamic_cast<storage::AccessOperations*>(backend.get())) {
      operations->ensure_org_query(org_id, org_id);
      operations->upsert_user_query(user_id, full_name, email, org_id);
      return;
    }
    // A backend without organisations files the user under its default one.
    backend->upsert_user_query(user_id, full_name, email);
  }
};

std::mutex store_lock;
std::shared_ptr<AuthStore> current_store;

}  // namespace

std::shared_ptr<AuthStore> auth_store() {
  std::lock_guard guard(store_lock);
  if (!current_store) current_store = std::make_shared<FacadeAuthStore>();
  return current_store;
}

void set_auth_store(std::shared_ptr<AuthStore> store) {
  std::lock_guard guard(store_lock);
  current_store = std::move(store);
}

}  // namespace tarnel::server::auth

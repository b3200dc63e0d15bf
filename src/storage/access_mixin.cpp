/*
 * Passes access operations to the current backend, finding out on each call by dynamic_cast
 * whether it offers AccessOperations. Operations on members and agents go through access(), which
 * throws when it does not; the org and user writes carry on without it. Agent tokens are hashed
 * both when an agent is created and when one is looked up, so the plain token never reaches the
 * backend.
 */
#include "storage/access_mixin.hpp"

#include "common/base64.hpp"
#include "common/hash_input.hpp"
#include "common/py_repr.hpp"
#include "common/random_id.hpp"
#include "common/random_uuid.hpp"
#include "common/unicode.hpp"
#include "storage/errors.hpp"
#include "storage/project_settings.hpp"

namespace tarnel::storage {

std::string generate_agent_token() {
  // 32 bytes are 256 bits; at 6 bits a character that rounds up to 43, so with the 7-character
  // prefix a token has 50.
  return AGENT_TOKEN_PREFIX + base64::encode_urlsafe_unpadded(random_id::secure_bytes(32));
}

// Creation and lookup must share this hash: after a change here, tokens already handed out would
// no longer match their stored digests.
std::string hash_agent_token(const std::string& token) { return hashing::hash_input(token); }

// The raw pointer points into the object the shared pointer owns. Callers keep both for the length
// of the query, so the backend cannot be destroyed under them.
std::pair<std::shared_ptr<DatabaseBackend>, AccessOperations*> AccessMixin::access() {
  std::shared_ptr<DatabaseBackend> store = backend();
  auto* operations = dynamic_cast<AccessOperations*>(store.get());
  if (!operations) {
    throw NotAvailableError("Project members and agents are not supported by the configured storage backend.");
  }
  return {std::move(store), operations};
}

void AccessMixin::upsert_user_in_org(const std::string& user_id, const std::string& full_name,
                                     const std::string& email, const std::string& org_id) {
  const std::shared_ptr<DatabaseBackend> store = backend();
  if (auto* operations = dynamic_cast<AccessOperations*>(store.get())) {
    // The org goes first, so that it exists by the time the user is put in it. Its id serves as
    // its name too.
    operations->ensure_org_query(org_id, org_id);
    operations->upsert_user_query(user_id, full_name, email, org_id);
  } else {
    // Backends without organisations keep the user without one.
    store->upsert_user_query(user_id, full_name, email);
  }
}

void AccessMixin::ensure_org(const std::string& org_id, const std::string& name) {
  const std::shared_ptr<DatabaseBackend> store = backend();
  // Does nothing, rather than throw, on a backend without organisations.
  if (auto* operations = dynamic_cast<AccessOperations*>(store.get())) operations->ensure_org_query(org_id, name);
}

void AccessMixin::upsert_project_member(const std::string& project_id, const std::string& user_id,
                                        const std::string& role) {
  // " Editor " becomes "editor" and passes; "Owner" is refused and quoted as 'owner'. The check
  // precedes access(), so a bad role is reported as such even where members are unsupported.
  const std::string normalized = unicode::py_lower(unicode::py_strip(role));
  if (normalized != "admin" && normalized != "editor" && normalized != "viewer") {
    throw BadRequestError("Invalid project role: " + text::py_repr(normalized));
  }
  auto [store, operations] = access();
  operations->upsert_project_member_query(project_id, user_id, normalized);
}

std::optional<Row> AccessMixin::get_project_member(const std::string& project_id, const std::string& user_id) {
  auto [store, operations] = access();
  return operations->get_project_member_query(project_id, user_id);
}

Rows AccessMixin::get_project_members(const std::string& project_id) {
  auto [store, operations] = access();
  return operations->get_project_members_query(project_id);
}

void AccessMixin::delete_project_member(const std::string& project_id, const std::string& user_id) {
  auto [store, operations] = access();
  operations->delete_project_member_query(project_id, user_id);
}

Rows AccessMixin::get_projects_for_user(const std::string& user_id, const OptText& org_id) {
  auto [store, operations] = access();
  Rows projects;
  for (Row& row : operations->get_projects_for_user_query(user_id, org_id)) {
    projects.push_back(normalize_project_row(std::move(row)));
  }
  return projects;
}

Row AccessMixin::create_project_agent(const std::string& project_id, const std::string& name,
                                      const OptText& created_by_user_id) {
  auto [store, operations] = access();
  const std::string token = generate_agent_token();
  const std::string agent_id = random_uuid4();
  std::string agent_name(unicode::py_strip(name));
  // A name of nothing but whitespace is empty after the strip and gets the default as well.
  if (agent_name.empty()) agent_name = "Agent";
  operations->insert_project_agent_query(agent_id, project_id, agent_name, hash_agent_token(token),
                                         created_by_user_id);
  // Reads the agent back to return it as stored. If no row comes back, an empty object takes its
  // place, so the caller still receives the token, which cannot be recovered from its digest.
  Row row = operations->get_project_agent_query(project_id, agent_id).value_or(Row::object());
  row["token"] = token;
  return row;
}

Rows AccessMixin::get_project_agents(const std::string& project_id) {
  auto [store, operations] = access();
  return operations->get_project_agents_query(project_id);
}

std::optional<Row> AccessMixin::get_project_agent_by_token(const std::string& token) {
  auto [store, operations] = access();
  return operations->get_project_agent_by_token_hash_query(hash_agent_token(token));
}

void AccessMixin::touch_project_agent_used(const std::string& agent_id) {
  auto [store, operations] = access();
  operations->touch_project_agent_used_query(agent_id);
}

void AccessMixin::revoke_project_agent(const std::string& project_id, const std::string& agent_id) {
  auto [store, operations] = access();
  operations->revoke_project_agent_query(project_id, agent_id);
}

}  // namespace tarnel::storage

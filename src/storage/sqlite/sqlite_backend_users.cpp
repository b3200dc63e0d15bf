// The SQLite backend's user operations and its access family (organisations,
// project members and project agents).
#include "storage/sqlite/sqlite_backend.hpp"
#include "storage/sqlite/users.hpp"

namespace tarnel::storage::sqlite {

// Forwards user calls on SQLiteBackend to the users namespace, and organisation, member and agent
// calls to the access namespace, with the shared pool_ in front of the arguments. The two
// upsert_user_query overloads end in one free function, this one passing nullopt for the
// organisation. Nothing is validated, hashed or caught here, so such work belongs to the caller or
// the callee.
void SQLiteBackend::upsert_user_query(const std::string& user_id, const std::string& full_name,
      const std::string& email) {
  users::upsert_user_query(pool_, user_id, full_name, email, std::nullopt);
}

// An absent org_id gives the same call as the three-argument overload, so the two cannot drift
// apart in behaviour at this level.
void SQLiteBackend::upsert_user_query(const std::string& user_id, const std::string& full_name,
      const std::string& email, const OptText& org_id) {
  users::upsert_user_query(pool_, user_id, full_name, email, org_id);
}

std::optional<Row> SQLiteBackend::get_user_query(const std::string& user_id) {
  return users::get_user_query(pool_, user_id);
}

std::optional<Row> SQLiteBackend::get_user_by_email_query(const std::string& email) {
  return users::get_user_by_email_query(pool_, email);
}

// The settings are passed on as one JSON value, with no merging or checking of fields here.
void SQLiteBackend::update_user_llm_settings_query(const std::string& user_id, const json::Value& llm_settings) {
  users::update_user_llm_settings_query(pool_, user_id, llm_settings);
}

// Returns a JSON value and not an optional Row, so callers cannot use the has-a-value test that
// fits get_user_query.
json::Value SQLiteBackend::get_replay_api_keys_query(const std::string& user_id) {
  return users::get_replay_api_keys_query(pool_, user_id);
}

// An absent api_key is forwarded as absent, distinct from an empty string. Callers should choose
// between the two deliberately.
void SQLiteBackend::update_replay_api_key_query(const std::string& user_id, const std::string& vendor,
      const OptText& api_key) {
  users::update_replay_api_key_query(pool_, user_id, vendor, api_key);
}

// Being a map, the argument holds at most one flag per tier. Tiers left out are simply not in it,
// which is not the same as being present with false.
void SQLiteBackend::update_user_llm_tier_verification_query(const std::string& user_id,
      const std::map<std::string, bool>& verified_by_tier) {
  users::update_user_llm_tier_verification_query(pool_, user_id, verified_by_tier);
}

void SQLiteBackend::ensure_org_query(const std::string& org_id, const std::string& name) {
  access::ensure_org_query(pool_, org_id, name);
}

// Project first, then user, then role, all strings. get_projects_for_user_query starts with the
// user instead.
void SQLiteBackend::upsert_project_member_query(const std::string& project_id, const std::string& user_id,
      const std::string& role) {
  access::upsert_project_member_query(pool_, project_id, user_id, role);
}

std::optional<Row> SQLiteBackend::get_project_member_query(const std::string& project_id,
      const std::string& user_id) {
  return access::get_project_member_query(pool_, project_id, user_id);
}

Rows SQLiteBackend::get_project_members_query(const std::string& project_id) {
  return access::get_project_members_query(pool_, project_id);
}

void SQLiteBackend::delete_project_member_query(const std::string& project_id, const std::string& user_id) {
  access::delete_project_member_query(pool_, project_id, user_id);
}

// org_id is optional and is passed on unopened, so the callee can tell "no organisation given"
// from a specific one.
Rows SQLiteBackend::get_projects_for_user_query(const std::string& user_id, const OptText& org_id) {
  return access::get_projects_for_user_query(pool_, user_id, org_id);
}

// token_hash is forwarded exactly as received. The caller must hash the token beforehand, and in
// the same way it does for get_project_agent_by_token_hash_query, or the lookup will not match.
// The creator may be absent.
void SQLiteBackend::insert_project_agent_query(const std::string& agent_id, const std::string& project_id,
      const std::string& name, const std::string& token_hash, const OptText& created_by_user_id) {
  access::insert_project_agent_query(pool_, agent_id, project_id, name, token_hash, created_by_user_id);
}

Rows SQLiteBackend::get_project_agents_query(const std::string& project_id) {
  return access::get_project_agents_query(pool_, project_id);
}

std::optional<Row> SQLiteBackend::get_project_agent_query(const std::string& project_id,
      const std::string& agent_id) {
  return access::get_project_agent_query(pool_, project_id, agent_id);
}

// Finds an agent from the hash alone, with no project to narrow it, so the caller learns the
// project from the returned row if it needs one. An empty optional means there was no match to
// return.
std::optional<Row> SQLiteBackend::get_project_agent_by_token_hash_query(const std::string& token_hash) {
  return access::get_project_agent_by_token_hash_query(pool_, token_hash);
}

// Identifies the agent by id alone and takes no time from the caller.
void SQLiteBackend::touch_project_agent_used_query(const std::string& agent_id) {
  access::touch_project_agent_used_query(pool_, agent_id);
}

// Needs both the project and the agent id, unlike the touch call above, and returns nothing, so a
// caller cannot tell from the result whether an agent matched.
void SQLiteBackend::revoke_project_agent_query(const std::string& project_id, const std::string& agent_id) {
  access::revoke_project_agent_query(pool_, project_id, agent_id);
}

}  // namespace tarnel::storage::sqlite

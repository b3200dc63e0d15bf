#pragma once
// The SQLite operations on `users`, and the access family on `orgs`,
// `project_members` and `project_agents`. Secret values arrive already
// encrypted and leave as stored: encryption belongs to the facade. Each
// operation borrows a pooled connection and commits its own writes; SQLite
// errors pass to the caller. Thread-safe.
#include <map>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "storage/rows.hpp"
#include "storage/sqlite/pool.hpp"

namespace tarnel::storage::sqlite::users {

// Inserts the user when new (org "local" when none is given, "" for a missing
// name or e-mail); then sets the name and e-mail only when non-empty, and the
// org always ("local" when none is given).
void upsert_user_query(ConnectionPool& pool, const std::string& user_id, const std::string& full_name,
                       const std::string& email, const OptText& org_id);
// Every column of the user row, or none.
std::optional<Row> get_user_query(ConnectionPool& pool, const std::string& user_id);
// The user whose e-mail equals `email` without regard to ASCII letter case.
std::optional<Row> get_user_by_email_query(ConnectionPool& pool, const std::string& email);
// Writes all 55 setting columns in one statement: each takes the object's value
// for its name (text or null; a missing name writes null).
void update_user_llm_settings_query(ConnectionPool& pool, const std::string& user_id,
                                    const json::Value& llm_settings);
// Each named tier's verified flag to 1 or 0, in tier order; other names ignored.
void update_user_llm_tier_verification_query(ConnectionPool& pool, const std::string& user_id,
                                             const std::map<std::string, bool>& verified_by_tier);
// The stored map (vendor -> key as stored), in stored order; an empty object
// for no row, an empty value, text that is not JSON, or a JSON value that is not
// a non-empty object.
json::Value get_replay_api_keys_query(ConnectionPool& pool, const std::string& user_id);
// One transaction: reads the stored map (unreadable counts as empty), removes the
// vendor (key none) or sets it, writes the map back. No row: nothing happens.
void update_replay_api_key_query(ConnectionPool& pool, const std::string& user_id, const std::string& vendor,
                                 const OptText& api_key);

}  // namespace tarnel::storage::sqlite::users

namespace tarnel::storage::sqlite::access {

// Creates the org or renames it.
void ensure_org_query(ConnectionPool& pool, const std::string& org_id, const std::string& name);
// Inserts the membership or sets its role and updated_at. The role must already
// be normalised (the table allows only "admin", "editor" and "viewer").
void upsert_project_member_query(ConnectionPool& pool, const std::string& project_id, const std::string& user_id,
                                 const std::string& role);
// Member rows {project_id, user_id, role, created_at, updated_at, full_name,
// email}; members without a user row are left out.
std::optional<Row> get_project_member_query(ConnectionPool& pool, const std::string& project_id,
                                            const std::string& user_id);
// Admins, editors, viewers; each by lower-cased full name, then user id.
Rows get_project_members_query(ConnectionPool& pool, const std::string& project_id);
void delete_project_member_query(ConnectionPool& pool, const std::string& project_id, const std::string& user_id);
// The user's projects (of `org_id` when given) with the project columns and the
// member's `role`, most recently run first.
Rows get_projects_for_user_query(ConnectionPool& pool, const std::string& user_id, const OptText& org_id);

// Agent rows {agent_id, project_id, name, created_by_user_id, created_at,
// last_used_at, revoked_at}: never the token hash.
void insert_project_agent_query(ConnectionPool& pool, const std::string& agent_id, const std::string& project_id,
                                const std::string& name, const std::string& token_hash,
                                const OptText& created_by_user_id);
// Newest first, ties by agent id.
Rows get_project_agents_query(ConnectionPool& pool, const std::string& project_id);
std::optional<Row> get_project_agent_query(ConnectionPool& pool, const std::string& project_id,
                                           const std::string& agent_id);
// Revoked or not.
std::optional<Row> get_project_agent_by_token_hash_query(ConnectionPool& pool, const std::string& token_hash);
void touch_project_agent_used_query(ConnectionPool& pool, const std::string& agent_id);
// Stamps revoked_at once; a second revocation keeps the first time.
void revoke_project_agent_query(ConnectionPool& pool, const std::string& project_id, const std::string& agent_id);

}  // namespace tarnel::storage::sqlite::access

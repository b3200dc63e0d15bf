/*
 * Runs the SQL for users, orgs, project members and project agents, with values bound as
 * parameters and only fixed column names joined into the text. Single statements go straight
 * through the pool, while an operation that needs several steps runs them on one connection inside
 * `pool.transaction`. The user functions keep model settings, tier flags and a JSON map of replay
 * keys in the user's own row. The access functions build their reads from shared column lists, so
 * related queries return rows of the same shape.
 */
#include "storage/sqlite/users.hpp"

#include "common/model_settings_columns.hpp"

namespace tarnel::storage::sqlite::users {

void upsert_user_query(ConnectionPool& pool, const std::string& user_id, const std::string& full_name,
                       const std::string& email, const OptText& org_id) {
  // One transaction covers both statements, so a failure in the update also undoes the insert.
  pool.transaction([&](Connection& connection) {
    // An existing row is left alone here, and the update below then applies the same rules to new
    // and old rows alike.
    connection.execute(
        "INSERT INTO users (user_id, org_id, full_name, email) VALUES (?, COALESCE(?, 'local'), ?, ?) "
        "ON CONFLICT (user_id) DO NOTHING",
        {user_id, org_id, full_name, email});
    // Name and e-mail are each bound twice, first for the emptiness test and then as the new
    // value. With full_name "" and a stored "Ann", the CASE picks the column itself and "Ann"
    // stays.
    connection.execute(
        "UPDATE users SET full_name = CASE WHEN ? <> '' THEN ? ELSE full_name END, "
        "email = CASE WHEN ? <> '' THEN ? ELSE email END, org_id = COALESCE(?, 'local') WHERE user_id = ?",
        {full_name, full_name, email, email, org_id, user_id});
  });
}

std::optional<Row> get_user_query(ConnectionPool& pool, const std::string& user_id) {
  return pool.query_one("SELECT * FROM users WHERE user_id = ?", {user_id});
}

std::optional<Row> get_user_by_email_query(ConnectionPool& pool, const std::string& email) {
  // Rows whose e-mails differ only in case can both match, so ordering by user_id makes the choice
  // the same on each call.
  return pool.query_one("SELECT * FROM users WHERE lower(email) = lower(?) ORDER BY user_id LIMIT 1", {email});
}

// Builds one UPDATE by walking the column list, adding a placeholder and its parameter in the same
// pass so that the two stay in step. The statement runs only after the whole list has been
// checked, so a value of the wrong type throws with nothing written.
void update_user_llm_settings_query(ConnectionPool& pool, const std::string& user_id,
                                    const json::Value& llm_settings) {
  std::string sql = "UPDATE users SET ";
  Params params;
  bool first = true;
  // Only the fixed column names are pasted into the statement.
  for (const std::string& column : model_settings::USER_LLM_DB_COLUMNS()) {
    sql += (first ? "" : ", ") + column + " = ?";
    first = false;
    // Settings that are not an object count as having no members, which sets each of the columns
    // to null.
    const auto it = llm_settings.is_object() ? llm_settings.find(column) : llm_settings.end();
    if (it == llm_settings.end() || it->is_null()) {
      params.emplace_back(nullptr);
    } else if (it->is_string()) {
      params.emplace_back(it->get<std::string>());
    } else {
      throw std::invalid_argument("Model setting " + column + " must be text or null.");
    }
  }
  sql += " WHERE user_id = ?";
  // The id must be added last, because its placeholder follows those of the columns.
  params.emplace_back(user_id);
  pool.execute(sql, params);
}

// Collects assignments only for known tiers found in the map, so a tier the map leaves out keeps
// its stored flag. Two matching tiers give two "column = ?" parts joined by a comma, and three
// parameters once the user id is added.
void update_user_llm_tier_verification_query(ConnectionPool& pool, const std::string& user_id,
                                             const std::map<std::string, bool>& verified_by_tier) {
  std::string assignments;
  Params params;
  for (const auto tier : model_settings::USER_LLM_TIERS) {
    const auto it = verified_by_tier.find(std::string(tier));
    if (it == verified_by_tier.end()) continue;
    assignments += (assignments.empty() ? "" : ", ") + model_settings::tier_verified_column(tier) + " = ?";
    params.emplace_back(it->second ? 1 : 0);
  }
  // Without an assignment the statement would read "SET WHERE", which is a syntax error.
  if (assignments.empty()) return;
  params.emplace_back(user_id);
  pool.execute("UPDATE users SET " + assignments + " WHERE user_id = ?", params);
}

namespace {

// Gives both the reader and the updater an object in every case, so the updater can index and
// erase by vendor without checking the type first.
json::Value parse_replay_keys(const Row& stored) {
  if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return json::Value::object();
  try {
    json::Value keys = json::parse_tolerant(stored.get_ref<const std::string&>());
    if (keys.is_object()) return keys;
  } catch (const json::ParseError&) {
  }
  // Reached after a parse failure and also for valid JSON of another type, such as a list.
  return json::Value::object();
}

}  // namespace

json::Value get_replay_api_keys_query(ConnectionPool& pool, const std::string& user_id) {
  const auto row = pool.query_one("SELECT replay_api_keys_json FROM users WHERE user_id = ?", {user_id});
  if (!row) return json::Value::object();
  return parse_replay_keys((*row)["replay_api_keys_json"]);
}

void update_replay_api_key_query(ConnectionPool& pool, const std::string& user_id, const std::string& vendor,
                                 const OptText& api_key) {
  pool.transaction([&](Connection& connection) {
    // Read and rewrite under one write lock, so another process's change of
    // another vendor is not lost.
    connection.begin_immediate();
    const auto row = connection.query_one("SELECT replay_api_keys_json FROM users WHERE user_id = ?", {user_id});
    // This leaves only the lambda, before anything has been written.
    if (!row) return;
    // If the stored text was unreadable, the write below replaces it with a map holding at most
    // this vendor.
    json::Value keys = parse_replay_keys((*row)["replay_api_keys_json"]);
    if (api_key) {
      keys[vendor] = *api_key;
    } else {
      // Erasing a vendor that is not in the map changes nothing, and the map is still written
      // back.
      keys.erase(vendor);
    }
    connection.execute("UPDATE users SET replay_api_keys_json = ? WHERE user_id = ?", {json::dumps(keys), user_id});
  });
}

}  // namespace tarnel::storage::sqlite::users

namespace tarnel::storage::sqlite::access {

namespace {

// Ends with a space because callers append their WHERE clause directly.
constexpr const char* kMemberSelect =
    "SELECT m.project_id, m.user_id, m.role, m.created_at, m.updated_at, u.full_name, u.email "
    "FROM project_members AS m JOIN users AS u ON u.user_id = m.user_id ";
// Shared by the agent reads, including the lookup by token hash, so a column added here appears in
// the results of them all. It has no spaces at its ends, so each caller supplies them.
constexpr const char* kAgentColumns =
    "agent_id, project_id, name, created_by_user_id, created_at, last_used_at, revoked_at";

}  // namespace

void ensure_org_query(ConnectionPool& pool, const std::string& org_id, const std::string& name) {
  pool.execute("INSERT INTO orgs (org_id, name) VALUES (?, ?) ON CONFLICT (org_id) DO UPDATE SET name = excluded.name",
               {org_id, name});
}

// A repeated call changes only role and updated_at, so created_at keeps the time of the first
// insert.
void upsert_project_member_query(ConnectionPool& pool, const std::string& project_id, const std::string& user_id,
                                 const std::string& role) {
  pool.execute(
      "INSERT INTO project_members (project_id, user_id, role) VALUES (?, ?, ?) ON CONFLICT (project_id, user_id) "
      "DO UPDATE SET role = excluded.role, updated_at = datetime('now')",
      {project_id, user_id, role});
}

// The upsert's conflict target needs a unique key on project and user, so at most one row can
// match.
std::optional<Row> get_project_member_query(ConnectionPool& pool, const std::string& project_id,
                                            const std::string& user_id) {
  return pool.query_one(std::string(kMemberSelect) + "WHERE m.project_id = ? AND m.user_id = ?",
                        {project_id, user_id});
}

Rows get_project_members_query(ConnectionPool& pool, const std::string& project_id) {
  // The CASE turns roles into ranks 0, 1 and 2, since sorting the role text would put "viewer"
  // last but tie the order to spelling.
  return pool.query_all(std::string(kMemberSelect) +
                            "WHERE m.project_id = ? ORDER BY CASE m.role WHEN 'admin' THEN 0 WHEN 'editor' THEN 1 "
                            "ELSE 2 END, lower(u.full_name), m.user_id",
                        {project_id});
}

// Removing someone who is not a member matches no row and is not an error.
void delete_project_member_query(ConnectionPool& pool, const std::string& project_id, const std::string& user_id) {
  pool.execute("DELETE FROM project_members WHERE project_id = ? AND user_id = ?", {project_id, user_id});
}

Rows get_projects_for_user_query(ConnectionPool& pool, const std::string& user_id, const OptText& org_id) {
  // org_id is bound twice: a null makes the first test true and turns the filter off, otherwise
  // the second compares it. In the ordering, `last_run_at IS NULL` is 0 for projects that have run
  // and 1 for the rest, so those without a run come last, newest created first.
  return pool.query_all(
      "SELECT p.project_id, p.org_id, p.name, p.description, p.priors_latency_tier, p.prior_injection_disabled, "
      "p.created_at, p.last_run_at, m.role FROM project_members AS m JOIN projects AS p ON p.project_id = "
      "m.project_id WHERE m.user_id = ? AND (? IS NULL OR p.org_id = ?) "
      "ORDER BY p.last_run_at IS NULL, p.last_run_at DESC, p.created_at DESC, p.project_id",
      {user_id, org_id, org_id});
}

void insert_project_agent_query(ConnectionPool& pool, const std::string& agent_id, const std::string& project_id,
                                const std::string& name, const std::string& token_hash,
                                const OptText& created_by_user_id) {
  // There is no conflict clause, so a row that breaks a table constraint raises an error instead
  // of replacing an existing agent.
  pool.execute(
      "INSERT INTO project_agents (agent_id, project_id, name, token_hash, created_by_user_id) VALUES (?, ?, ?, ?, ?)",
      {agent_id, project_id, name, token_hash, created_by_user_id});
}

Rows get_project_agents_query(ConnectionPool& pool, const std::string& project_id) {
  return pool.query_all(std::string("SELECT ") + kAgentColumns +
                            " FROM project_agents WHERE project_id = ? ORDER BY created_at DESC, agent_id",
                        {project_id});
}

// Both ids must match, so an agent of another project is reported as none.
std::optional<Row> get_project_agent_query(ConnectionPool& pool, const std::string& project_id,
                                           const std::string& agent_id) {
  return pool.query_one(
      std::string("SELECT ") + kAgentColumns + " FROM project_agents WHERE project_id = ? AND agent_id = ?",
      {project_id, agent_id});
}

// The row includes revoked_at, which the caller must check, because a revoked agent is found here
// too.
std::optional<Row> get_project_agent_by_token_hash_query(ConnectionPool& pool, const std::string& token_hash) {
  return pool.query_one(std::string("SELECT ") + kAgentColumns + " FROM project_agents WHERE token_hash = ?",
                        {token_hash});
}

void touch_project_agent_used_query(ConnectionPool& pool, const std::string& agent_id) {
  pool.execute("UPDATE project_agents SET last_used_at = datetime('now') WHERE agent_id = ?", {agent_id});
}

// The null test makes a repeated call match no row, as does an agent id paired with the wrong
// project.
void revoke_project_agent_query(ConnectionPool& pool, const std::string& project_id, const std::string& agent_id) {
  pool.execute(
      "UPDATE project_agents SET revoked_at = datetime('now') WHERE project_id = ? AND agent_id = ? AND "
      "revoked_at IS NULL",
      {project_id, agent_id});
}

}  // namespace tarnel::storage::sqlite::access

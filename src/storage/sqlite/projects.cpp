/*
 * Keeps projects and their dependent rows: tags and their run links, metric kinds, and the folders
 * users map to a project. Most functions are one parameterised statement; those whose writes must
 * agree, such as a tag and its run links, wrap them in a transaction, while project deletion runs
 * in separate steps that can be repeated. Lookups by a list of ids go through query_in_chunks or a
 * JSON array parameter. Where a list is optional, leaving it out means all projects, whereas an
 * empty list means none.
 */
#include "storage/sqlite/projects.hpp"

#include "storage/errors.hpp"
#include "storage/sqlite/runs.hpp"
#include "storage/sqlite/sql_text.hpp"
#include "storage/sqlite/sqlite_error.hpp"

namespace tarnel::storage::sqlite::projects {

namespace {

constexpr const char* kProjectColumns =
    "project_id, org_id, name, description, priors_latency_tier, prior_injection_disabled, created_at, "
    "last_run_at, run_count";

}  // namespace

void upsert_project_query(ConnectionPool& pool, const std::string& project_id, const std::string& name,
                          const OptText& description, const OptText& priors_latency_tier,
                          std::optional<bool> prior_injection_disabled, const OptText& org_id) {
  // An empty tier counts as missing. Since the UPDATE below writes this value to existing projects
  // too, a caller that leaves out the tier or the flag resets them to MEDIUM and 0 rather than
  // keeping what was stored.
  const std::string tier =
      priors_latency_tier && !priors_latency_tier->empty() ? *priors_latency_tier : std::string("MEDIUM");
  const long long flag = prior_injection_disabled.value_or(false) ? 1 : 0;
  pool.transaction([&](Connection& connection) {
    // This only makes sure the row exists; for a known id it changes nothing and the UPDATE does
    // the work. The 'local' default belongs here alone, so it is applied to new projects and
    // cannot replace a stored organisation.
    connection.execute(
        "INSERT INTO projects (project_id, org_id, name, description, priors_latency_tier, prior_injection_disabled) "
        "VALUES (?, COALESCE(?, 'local'), ?, ?, ?, ?) ON CONFLICT (project_id) DO NOTHING",
        {project_id, org_id, name, description, tier, flag});
    // A null org_id falls back to the column's current value, which for a row just inserted is the
    // 'local' set above. The description has no such fallback, so null clears it.
    connection.execute(
        "UPDATE projects SET org_id = COALESCE(?, org_id), name = ?, description = ?, priors_latency_tier = ?, "
        "prior_injection_disabled = ? WHERE project_id = ?",
        {org_id, name, description, tier, flag, project_id});
  });
}

std::optional<Row> get_project_query(ConnectionPool& pool, const std::string& project_id) {
  return pool.query_one(std::string("SELECT ") + kProjectColumns + " FROM projects WHERE project_id = ?",
                        {project_id});
}

Rows get_all_projects_query(ConnectionPool& pool, const OptText& user_id) {
  // "last_run_at IS NULL" yields 0 or 1, so projects with a run sort before those without. The
  // later keys settle ties, with project_id making the order complete.
  const std::string order = " ORDER BY last_run_at IS NULL, last_run_at DESC, created_at DESC, project_id";
  // An empty user id is treated like a missing one and lists every project, not none.
  if (!user_id || user_id->empty()) {
    return pool.query_all(std::string("SELECT ") + kProjectColumns + " FROM projects" + order);
  }
  // A user who is both a member and has several folders of a project still gets it once, because
  // IN only tests membership of the set.
  return pool.query_all(std::string("SELECT ") + kProjectColumns +
                            " FROM projects WHERE project_id IN (SELECT project_id FROM project_members WHERE "
                            "user_id = ? UNION SELECT project_id FROM user_project_locations WHERE user_id = ?)" +
                            order,
                        {*user_id, *user_id});
}

void update_project_last_run_at_query(ConnectionPool& pool, const std::string& project_id) {
  // datetime('now') is UTC text with whole seconds, so it sorts correctly as text, but two runs
  // within one second tie. An unknown project id updates no row.
  pool.execute("UPDATE projects SET last_run_at = datetime('now') WHERE project_id = ?", {project_id});
}

void delete_project_query(ConnectionPool& pool, const std::string& project_id) {
  TextList run_ids;
  // The run ids are collected first because the runs rows are what tie runs to the project.
  for (const Row& row : pool.query_all("SELECT run_id FROM runs WHERE project_id = ?", {project_id})) {
    run_ids.push_back(row["run_id"].get<std::string>());
  }
  runs::delete_runs_data(pool, run_ids);
  // The project row goes last: a failure part-way leaves it, and a repeated
  // deletion finishes the work.
  for (const char* table : {"project_metric_kinds", "project_tags", "project_agents", "project_members",
                            "user_project_locations", "projects"}) {
    // A table name cannot be a bound parameter, so it is joined into the text from the fixed list
    // above; only the id is bound.
    pool.execute(std::string("DELETE FROM ") + table + " WHERE project_id = ?", {project_id});
  }
}

CountsById get_all_project_user_counts_query(ConnectionPool& pool, const std::optional<TextList>& project_ids) {
  // Members count where a project has any; locations only for projects without.
  constexpr const char* kCounts =
      "SELECT project_id, COUNT(DISTINCT user_id) AS user_count FROM ("
      "SELECT project_id, user_id FROM project_members "
      "UNION ALL SELECT l.project_id, l.user_id FROM user_project_locations AS l "
      "WHERE NOT EXISTS (SELECT 1 FROM project_members AS m WHERE m.project_id = l.project_id)) ";
  // Projects with neither members nor locations produce no row and so have no entry here; callers
  // must read a missing key as zero. For example, members u1 and u2 plus a location of u3 count as
  // 2, while two locations of u3 and no members count as 1.
  CountsById counts;
  auto collect = [&](const Rows& rows) {
    for (const Row& row : rows) counts[row["project_id"].get<std::string>()] = row["user_count"].get<std::int64_t>();
  };
  if (!project_ids) {
    collect(pool.query_all(std::string(kCounts) + "GROUP BY project_id"));
    return counts;
  }
  // Filtering on project_id keeps all of a project's users within one group, so splitting the id
  // list does not split a count.
  collect(query_in_chunks(pool, std::string(kCounts) + "WHERE project_id IN ", " GROUP BY project_id", {},
                          *project_ids));
  return counts;
}

// ---- tags ----

Rows get_project_tags_query(ConnectionPool& pool, const std::string& project_id) {
  return pool.query_all(
      "SELECT tag_id, project_id, name, color, created_at FROM project_tags WHERE project_id = ? "
      "ORDER BY lower(name), tag_id",
      {project_id});
}

std::optional<Row> get_project_tag_query(ConnectionPool& pool, const std::string& tag_id) {
  return pool.query_one("SELECT tag_id, project_id, name, color, created_at FROM project_tags WHERE tag_id = ?",
                        {tag_id});
}

std::optional<Row> get_project_tag_by_name_query(ConnectionPool& pool, const std::string& project_id,
                                                 const std::string& name) {
  // If several tags match when case is ignored, such as "Prod" and "PROD", the lowest tag_id wins,
  // so repeated calls agree.
  return pool.query_one(
      "SELECT tag_id, project_id, name, color, created_at FROM project_tags WHERE project_id = ? AND lower(name) = "
      "lower(?) ORDER BY tag_id LIMIT 1",
      {project_id, name});
}

Rows get_project_tags_by_ids_query(ConnectionPool& pool, const std::string& project_id, const TextList& tag_ids) {
  // The project id is passed as a leading parameter because its placeholder comes before the id
  // list. Ids of another project's tags are dropped, and with no ORDER BY the result order is
  // unspecified.
  return query_in_chunks(pool,
                         "SELECT tag_id, project_id, name, color, created_at FROM project_tags WHERE project_id = ? "
                         "AND tag_id IN ",
                         "", {project_id}, tag_ids);
}

void insert_project_tag_query(ConnectionPool& pool, const std::string& tag_id, const std::string& project_id,
                              const std::string& name, const std::string& color) {
  try {
    pool.execute("INSERT INTO project_tags (tag_id, project_id, name, color) VALUES (?, ?, ?, ?)",
                 {tag_id, project_id, name, color});
  } catch (const SqliteError& error) {
    // Another request added the name between the caller's check and this insert.
    if (error.is_unique_error()) throw BadRequestError(kTagNameTaken);
    // Other SQLite errors go on unchanged, with their original type.
    throw;
  }
}

void delete_project_tag_query(ConnectionPool& pool, const std::string& project_id, const std::string& tag_id) {
  pool.transaction([&](Connection& connection) {
    // The links must go before the tag: the EXISTS test reads project_tags, so with the tag
    // already deleted it would fail and leave the links behind. It also means that a tag id paired
    // with the wrong project deletes nothing in either statement.
    connection.execute(
        "DELETE FROM run_tags WHERE tag_id = ? AND EXISTS (SELECT 1 FROM project_tags WHERE tag_id = ? AND "
        "project_id = ?)",
        {tag_id, tag_id, project_id});
    connection.execute("DELETE FROM project_tags WHERE project_id = ? AND tag_id = ?", {project_id, tag_id});
  });
}

Rows get_tags_for_runs_query(ConnectionPool& pool, const TextList& run_ids) {
  if (run_ids.empty()) return {};
  // The ids travel as one JSON parameter, so any number keeps one order.
  json::Value ids = json::Value::array();
  for (const std::string& run_id : unique_in_order(run_ids)) ids.push_back(run_id);
  return pool.query_all(
      "SELECT rt.run_id, t.tag_id, t.project_id, t.name, t.color, t.created_at FROM run_tags AS rt JOIN project_tags "
      "AS t ON t.tag_id = rt.tag_id WHERE rt.run_id IN (SELECT value FROM json_each(?)) "
      "ORDER BY lower(t.name), t.tag_id, rt.run_id",
      {json::dumps(ids)});
}

void replace_run_tags_query(ConnectionPool& pool, const std::string& run_id, const TextList& tag_ids) {
  pool.transaction([&](Connection& connection) {
    connection.execute("DELETE FROM run_tags WHERE run_id = ?", {run_id});
    // The INSERT has no conflict clause, so repeated ids are removed first; ["a", "b", "a"] writes
    // two links. If an insert fails, the rollback also restores the links deleted above.
    for (const std::string& tag_id : unique_in_order(tag_ids)) {
      connection.execute("INSERT INTO run_tags (run_id, tag_id) VALUES (?, ?)", {run_id, tag_id});
    }
  });
}

// ---- metric kinds ----

Rows get_project_metric_kinds_query(ConnectionPool& pool, const std::string& project_id) {
  return pool.query_all(
      "SELECT metric_key, metric_kind FROM project_metric_kinds WHERE project_id = ? ORDER BY metric_key",
      {project_id});
}

Rows get_project_custom_metric_columns_query(ConnectionPool& pool, const std::string& project_id) {
  Rows columns;
  if (project_id.empty()) return columns;
  // Each aggregate counts only values whose kind matches its own, so values stored under another
  // kind than the project's current one do not affect the column. MIN and MAX over no rows give
  // NULL, which the loop uses to detect a metric without values.
  const Rows rows = pool.query_all(
      "SELECT k.metric_key, k.metric_kind, "
      "(SELECT COUNT(*) FROM run_metric_values AS v WHERE v.project_id = k.project_id AND v.metric_key = "
      "k.metric_key AND v.metric_kind = 'bool') AS bool_count, "
      "(SELECT MIN(v.int_value) FROM run_metric_values AS v WHERE v.project_id = k.project_id AND v.metric_key = "
      "k.metric_key AND v.metric_kind = 'int') AS int_min, "
      "(SELECT MAX(v.int_value) FROM run_metric_values AS v WHERE v.project_id = k.project_id AND v.metric_key = "
      "k.metric_key AND v.metric_kind = 'int') AS int_max, "
      "(SELECT MIN(v.float_value) FROM run_metric_values AS v WHERE v.project_id = k.project_id AND v.metric_key = "
      "k.metric_key AND v.metric_kind = 'float') AS float_min, "
      "(SELECT MAX(v.float_value) FROM run_metric_values AS v WHERE v.project_id = k.project_id AND v.metric_key = "
      "k.metric_key AND v.metric_kind = 'float') AS float_max "
      "FROM project_metric_kinds AS k WHERE k.project_id = ? ORDER BY k.metric_key",
      {project_id});
  for (const Row& row : rows) {
    const std::string kind = row["metric_kind"].get<std::string>();
    Row column = Row::object();
    column["key"] = row["metric_key"];
    column["kind"] = kind;
    if (kind == "bool") {
      // Leaving here discards the half-built column, so a boolean metric without values is not
      // offered at all. Otherwise both values are listed, even if only one has been stored.
      if (row["bool_count"].get<std::int64_t>() == 0) continue;
      column["values"] = Row::array({false, true});
    } else {
      // Any kind other than "bool" and "int" reads the float range. Stored ints 3, 7 and 5 give
      // min 3 and max 7.
      const Row& low = row[kind == "int" ? "int_min" : "float_min"];
      const Row& high = row[kind == "int" ? "int_max" : "float_max"];
      if (low.is_null() || high.is_null()) continue;
      column["min"] = low;
      column["max"] = high;
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

// ---- locations ----

void upsert_project_location_query(ConnectionPool& pool, const std::string& user_id, const std::string& project_id,
                                   const std::string& project_location) {
  // The conflict key is user and folder, without the project: saving folder /a for P2 when it
  // pointed to P1 moves it to P2, while a second folder for P2 adds a row.
  pool.execute(
      "INSERT INTO user_project_locations (user_id, project_id, project_location) VALUES (?, ?, ?) "
      "ON CONFLICT (user_id, project_location) DO UPDATE SET project_id = excluded.project_id",
      {user_id, project_id, project_location});
}

Rows get_project_at_location_query(ConnectionPool& pool, const std::string& user_id,
                                   const std::string& /*project_location*/) {
  return pool.query_all("SELECT project_id, project_location FROM user_project_locations WHERE user_id = ?",
                        {user_id});
}

Rows get_all_project_locations_query(ConnectionPool& pool, const std::string& project_id) {
  return pool.query_all("SELECT project_location FROM user_project_locations WHERE project_id = ?", {project_id});
}

Rows get_all_project_location_rows_query(ConnectionPool& pool, const std::optional<TextList>& project_ids) {
  if (!project_ids) return pool.query_all("SELECT project_id, project_location FROM user_project_locations");
  return query_in_chunks(pool, "SELECT project_id, project_location FROM user_project_locations WHERE project_id IN ",
                         "", {}, *project_ids);
}

void delete_project_location_query(ConnectionPool& pool, const std::string& user_id, const std::string& project_id,
                                   const std::string& project_location) {
  // All three values must match, so once a folder has been pointed at another project, a delete
  // naming the former project removes nothing.
  pool.execute(
      "DELETE FROM user_project_locations WHERE user_id = ? AND project_id = ? AND project_location = ?",
      {user_id, project_id, project_location});
}

}  // namespace tarnel::storage::sqlite::projects

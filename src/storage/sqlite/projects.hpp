#pragma once
// The SQLite operations on projects and what hangs off them: `projects`,
// `project_tags`, `run_tags`, `project_metric_kinds` (with the typed
// `run_metric_values` behind the metric columns) and `user_project_locations`.
// Each operation borrows a pooled connection and commits its own writes; the
// operations that say "one transaction" are all or nothing. SQLite errors pass
// to the caller. Thread-safe.
#include <optional>
#include <string>

#include "storage/rows.hpp"
#include "storage/sqlite/pool.hpp"

namespace tarnel::storage::sqlite::projects {

// ---- projects ----

// Inserts the project when the id is new ("MEDIUM", 0 and "local" for missing
// values), then sets name, description, tier and flag. The organisation is set
// only when one is given, so a rename never moves a project out of its org.
void upsert_project_query(ConnectionPool& pool, const std::string& project_id, const std::string& name,
                          const OptText& description, const OptText& priors_latency_tier,
                          std::optional<bool> prior_injection_disabled, const OptText& org_id);
// project_id, org_id, name, description, priors_latency_tier,
// prior_injection_disabled, created_at, last_run_at, run_count; or none.
std::optional<Row> get_project_query(ConnectionPool& pool, const std::string& project_id);
// Every project (with a user: those the user is a member of or keeps a folder
// of), most recently run first, never-run projects last.
Rows get_all_projects_query(ConnectionPool& pool, const OptText& user_id);
void update_project_last_run_at_query(ConnectionPool& pool, const std::string& project_id);
// The project's runs with all their data, then its metric kinds, tags, agents,
// members, locations and the row, each statement committed on its own.
// Priors, prior folders, embeddings and annotation state stay.
void delete_project_query(ConnectionPool& pool, const std::string& project_id);
// Project id -> distinct users: members, or for a project without members the
// users with a location of it. An empty list gives an empty map.
CountsById get_all_project_user_counts_query(ConnectionPool& pool, const std::optional<TextList>& project_ids);

// ---- tags ----

// {tag_id, project_id, name, color, created_at} rows by lower-cased name, then id.
Rows get_project_tags_query(ConnectionPool& pool, const std::string& project_id);
std::optional<Row> get_project_tag_query(ConnectionPool& pool, const std::string& tag_id);
// The project's tag of that name, without regard to ASCII letter case.
std::optional<Row> get_project_tag_by_name_query(ConnectionPool& pool, const std::string& project_id,
                                                 const std::string& name);
Rows get_project_tags_by_ids_query(ConnectionPool& pool, const std::string& project_id, const TextList& tag_ids);
// Fails with the store's uniqueness error for a name the project already has.
void insert_project_tag_query(ConnectionPool& pool, const std::string& tag_id, const std::string& project_id,
                              const std::string& name, const std::string& color);
// One transaction: the tag's run links, then the tag.
void delete_project_tag_query(ConnectionPool& pool, const std::string& project_id, const std::string& tag_id);
// {run_id, tag_id, project_id, name, color, created_at} by lower-cased name, then
// tag id; no query for an empty list.
Rows get_tags_for_runs_query(ConnectionPool& pool, const TextList& run_ids);
// One transaction: every link of the run goes, one link per given id comes.
void replace_run_tags_query(ConnectionPool& pool, const std::string& run_id, const TextList& tag_ids);

// ---- metric kinds ----

// {metric_key, metric_kind} by key.
Rows get_project_metric_kinds_query(ConnectionPool& pool, const std::string& project_id);
// {key, kind, values: [false, true]} for a boolean metric with a stored value,
// {key, kind, min, max} for a numeric one with stored values, by key; empty for
// an empty project id.
Rows get_project_custom_metric_columns_query(ConnectionPool& pool, const std::string& project_id);

// ---- locations ----

// Inserts (user, project, folder); an existing (user, folder) row is pointed at
// the project.
void upsert_project_location_query(ConnectionPool& pool, const std::string& user_id, const std::string& project_id,
                                   const std::string& project_location);
// Every {project_id, project_location} row of the user (the caller matches the
// path; `project_location` is not used to filter).
Rows get_project_at_location_query(ConnectionPool& pool, const std::string& user_id,
                                   const std::string& project_location);
// {project_location} rows of every user.
Rows get_all_project_locations_query(ConnectionPool& pool, const std::string& project_id);
// {project_id, project_location}; all projects without a list, none for an empty one.
Rows get_all_project_location_rows_query(ConnectionPool& pool, const std::optional<TextList>& project_ids);
void delete_project_location_query(ConnectionPool& pool, const std::string& user_id, const std::string& project_id,
                                   const std::string& project_location);

}  // namespace tarnel::storage::sqlite::projects

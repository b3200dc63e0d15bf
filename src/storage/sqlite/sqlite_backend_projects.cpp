// The SQLite backend's project, tag, metric-kind and location operations.
#include "storage/sqlite/projects.hpp"
#include "storage/sqlite/sqlite_backend.hpp"

namespace tarnel::storage::sqlite {

// Forwards project, location, tag and metric calls on SQLiteBackend to the projects namespace with
// pool_ as the first argument. The two upsert_project_query overloads meet in the same free
// function: this shorter one fills the organisation slot with nullopt, the longer one passes the
// caller's value. Return values and exceptions pass through unchanged, and list arguments are
// neither filtered nor short-circuited when empty.
void SQLiteBackend::upsert_project_query(const std::string& project_id, const std::string& name,
      const OptText& description, const OptText& priors_latency_tier, std::optional<bool> prior_injection_disabled) {
  projects::upsert_project_query(pool_, project_id, name, description, priors_latency_tier, prior_injection_disabled,
                                 std::nullopt);
}

// prior_injection_disabled has three states: true, false and not given. It is forwarded still
// wrapped, so "not given" is never mistaken for false. An absent org_id makes this call equivalent
// to the shorter overload.
void SQLiteBackend::upsert_project_query(const std::string& project_id, const std::string& name,
      const OptText& description, const OptText& priors_latency_tier, std::optional<bool> prior_injection_disabled,
      const OptText& org_id) {
  projects::upsert_project_query(pool_, project_id, name, description, priors_latency_tier, prior_injection_disabled,
                                 org_id);
}

std::optional<Row> SQLiteBackend::get_project_query(const std::string& project_id) {
  return projects::get_project_query(pool_, project_id);
}

// A missing user_id is forwarded as missing, which is a different request from passing an empty
// string.
Rows SQLiteBackend::get_all_projects_query(const OptText& user_id) {
  return projects::get_all_projects_query(pool_, user_id);
}

// Takes no timestamp, so callers cannot choose the recorded time; it has to come from below this
// level.
void SQLiteBackend::update_project_last_run_at_query(const std::string& project_id) {
  projects::update_project_last_run_at_query(pool_, project_id);
}

// An absent list and an empty list are different inputs, and both are passed down unopened. The
// user-count query that follows treats its list the same way.
Rows SQLiteBackend::get_all_project_location_rows_query(const std::optional<TextList>& project_ids) {
  return projects::get_all_project_location_rows_query(pool_, project_ids);
}

CountsById SQLiteBackend::get_all_project_user_counts_query(const std::optional<TextList>& project_ids) {
  return projects::get_all_project_user_counts_query(pool_, project_ids);
}

void SQLiteBackend::delete_project_query(const std::string& project_id) {
  projects::delete_project_query(pool_, project_id);
}

// user_id comes before project_id here and in the location delete, the reverse of the project
// member operations. The two are both strings, so take care when copying calls between them.
void SQLiteBackend::upsert_project_location_query(const std::string& user_id, const std::string& project_id,
      const std::string& project_location) {
  projects::upsert_project_location_query(pool_, user_id, project_id, project_location);
}

// Returns Rows and not an optional Row, so callers must cope with no match as well as with
// several.
Rows SQLiteBackend::get_project_at_location_query(const std::string& user_id, const std::string& project_location) {
  return projects::get_project_at_location_query(pool_, user_id, project_location);
}

Rows SQLiteBackend::get_all_project_locations_query(const std::string& project_id) {
  return projects::get_all_project_locations_query(pool_, project_id);
}

void SQLiteBackend::delete_project_location_query(const std::string& user_id, const std::string& project_id,
      const std::string& project_location) {
  projects::delete_project_location_query(pool_, user_id, project_id, project_location);
}

Rows SQLiteBackend::get_project_tags_query(const std::string& project_id) {
  return projects::get_project_tags_query(pool_, project_id);
}

// Looks a tag up by its id without naming a project. A caller that needs the tag to belong to a
// certain project has to check that itself or use a lookup that takes project_id.
std::optional<Row> SQLiteBackend::get_project_tag_query(const std::string& tag_id) {
  return projects::get_project_tag_query(pool_, tag_id);
}

std::optional<Row> SQLiteBackend::get_project_tag_by_name_query(const std::string& project_id,
      const std::string& name) {
  return projects::get_project_tag_by_name_query(pool_, project_id, name);
}

Rows SQLiteBackend::get_project_tags_by_ids_query(const std::string& project_id, const TextList& tag_ids) {
  return projects::get_project_tags_by_ids_query(pool_, project_id, tag_ids);
}

// tag_id is the first argument here but the second in delete_project_tag_query. Swapping the two
// ids would compile in both places.
void SQLiteBackend::insert_project_tag_query(const std::string& tag_id, const std::string& project_id,
      const std::string& name, const std::string& color) {
  projects::insert_project_tag_query(pool_, tag_id, project_id, name, color);
}

void SQLiteBackend::delete_project_tag_query(const std::string& project_id, const std::string& tag_id) {
  projects::delete_project_tag_query(pool_, project_id, tag_id);
}

Rows SQLiteBackend::get_tags_for_runs_query(const TextList& run_ids) {
  return projects::get_tags_for_runs_query(pool_, run_ids);
}

// An empty tag_ids list is forwarded like any other, so a request to replace the tags with nothing
// still reaches the callee.
void SQLiteBackend::replace_run_tags_query(const std::string& run_id, const TextList& tag_ids) {
  projects::replace_run_tags_query(pool_, run_id, tag_ids);
}

Rows SQLiteBackend::get_project_metric_kinds_query(const std::string& project_id) {
  return projects::get_project_metric_kinds_query(pool_, project_id);
}

// Kept apart from the metric-kinds query: both take just the project, but they call different
// functions and their rows should not be assumed to share a layout.
Rows SQLiteBackend::get_project_custom_metric_columns_query(const std::string& project_id) {
  return projects::get_project_custom_metric_columns_query(pool_, project_id);
}

}  // namespace tarnel::storage::sqlite

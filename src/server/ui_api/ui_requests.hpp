#pragma once
// The request bodies of the user-interface routes, read with the exact types of
// the runner routes' reader: a missing required member or a wrong type is a 422.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::server::ui {

// ---- Projects ----
struct CreateProjectRequest {
  std::string name;
  std::string description;
  std::string location;
  std::optional<std::string> project_id;
};
struct UpdateProjectRequest {
  std::string project_id;
  std::string name;
  std::string description;
  std::optional<std::string> priors_latency_tier;
  std::optional<bool> prior_injection_disabled;
};
struct UpdateProjectLocationRequest {
  std::string project_id, old_location, new_location;
};
struct DeleteProjectLocationRequest {
  std::string project_id, location;
};
struct DeleteProjectLocationsRequest {
  std::string project_id;
  std::vector<std::string> locations;
};
struct DeleteProjectRequest {
  std::string project_id, confirmation_name;
};
struct CreateProjectTagRequest {
  std::string name, color;
};
struct AddProjectMemberRequest {
  std::optional<std::string> user_id;
  std::string role;
};

CreateProjectRequest read_create_project(std::string_view body);
UpdateProjectRequest read_update_project(std::string_view body);
// {"location"}
std::string read_resolve_location(std::string_view body);
UpdateProjectLocationRequest read_update_project_location(std::string_view body);
DeleteProjectLocationRequest read_delete_project_location(std::string_view body);
DeleteProjectLocationsRequest read_delete_project_locations(std::string_view body);
DeleteProjectRequest read_delete_project(std::string_view body);
CreateProjectTagRequest read_create_project_tag(std::string_view body);
// {"tag_id"}
std::string read_delete_project_tag(std::string_view body);
// {"name"} defaulting to "Agent".
std::string read_create_project_agent(std::string_view body);
AddProjectMemberRequest read_add_project_member(std::string_view body);
// {"user_id"}
std::string read_remove_project_member(std::string_view body);

// ---- Runs ----
// The run id of a body-addressed run route: the first non-empty of `run_id` and
// `session_id`, trimmed ("" when neither).
struct RunEdit {
  std::string run_id;
  std::optional<std::string> name;      // rename: `name`, else `run_name`
  std::optional<bool> thumb_label;      // thumb label (null clears)
  std::string notes;
  std::vector<std::string> tag_ids;
};
RunEdit read_update_run_name(std::string_view body);
RunEdit read_update_thumb_label(std::string_view body);
RunEdit read_update_notes(std::string_view body);
RunEdit read_update_run_tags(std::string_view body);
// `run_ids` (required).
std::vector<std::string> read_delete_runs(std::string_view body);

// ---- Query parameters ----
// An integer query parameter; a value that is not a whole number is a 422 with
// the location ["query", name].
std::optional<long long> query_integer(const std::vector<std::pair<std::string, std::string>>& params,
                                       std::string_view name);
// A required one: a missing value is a 422 "Field required".
long long required_query_integer(const std::vector<std::pair<std::string, std::string>>& params,
                                 std::string_view name);
std::string required_query_text(const std::vector<std::pair<std::string, std::string>>& params,
                                std::string_view name);
std::optional<double> query_number(const std::vector<std::pair<std::string, std::string>>& params,
                                   std::string_view name);
// A boolean query flag ("true"/"false", "1"/"0", "yes"/"no", "on"/"off").
bool query_flag(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name,
                bool fallback = false);
std::vector<std::string> query_values(const std::vector<std::pair<std::string, std::string>>& params,
                                      std::string_view name);

}  // namespace tarnel::server::ui

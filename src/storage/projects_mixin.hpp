#pragma once
// The project operations of the storage facade: project rows with their priors
// settings, tags and run tags, metric kinds, and the folders in which users keep
// projects.
//
// Thread-safe. `upsert_project` reads the stored settings and writes the row
// under one mutex of the facade, so a settings change made at the same moment
// is not overwritten by an upsert that read the older value. Tag, run and
// project checks fail with BadRequestError carrying the user-facing message.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/json_text.hpp"
#include "storage/backend_source.hpp"
#include "storage/rows.hpp"

namespace tarnel::storage {

class ProjectsMixin : public virtual BackendSource {
 public:
  // {project_id, org_id, name, description, priors_latency_tier,
  // prior_injection_disabled} with the settings normalised, or none.
  std::optional<Row> get_project(const std::string& project_id);
  // Normalised rows with created_at and last_run_at, most recently run first.
  Rows get_all_projects();
  // Each setting not given keeps its stored value (else its default); the flag
  // may be given as a boolean, a number or text ("yes", "on", ...). Without an
  // org id a new project joins "local" and an existing one keeps its org.
  void upsert_project(const std::string& project_id, const std::string& name, const OptText& description,
                      const OptText& priors_latency_tier = std::nullopt,
                      const std::optional<json::Value>& prior_injection_disabled = std::nullopt,
                      const OptText& org_id = std::nullopt);
  void update_project_last_run_at(const std::string& project_id);
  // "MEDIUM" for a missing project.
  std::string get_project_priors_latency_tier(const std::string& project_id);
  // False for a missing project.
  bool get_project_prior_injection_disabled(const std::string& project_id);
  void delete_project(const std::string& project_id);

  // {tag_id, name, color} by lower-cased name, then id.
  Rows get_project_tags(const std::string& project_id);
  // "Project not found.", "Tag name is required." or "A tag with this name
  // already exists in the project." (letter case ignored).
  Row create_project_tag(const std::string& project_id, const std::string& name, const std::string& color);
  // "Tag not found." unless the tag belongs to the project.
  void delete_project_tag(const std::string& project_id, const std::string& tag_id);
  // Replaces the run's tags (duplicates dropped) and returns them. "Run not
  // found.", "Tags can only be assigned to project-scoped runs." or "All tags
  // must belong to the run's project."; nothing changes on a failure.
  Rows replace_run_tags(const std::string& run_id, const TextList& tag_ids);

  // Metric key -> "bool", "int" or "float"; empty without a project id.
  std::map<std::string, std::string> get_project_metric_kind_map(const OptText& project_id);

  void upsert_project_location(const std::string& user_id, const std::string& project_id,
                               const std::string& project_location);
  // (project_id, stored location) of the user's location that contains `path`
  // (made absolute, links not followed); the deepest one when several do.
  std::optional<std::pair<std::string, std::string>> find_project_for_location(const std::string& user_id,
                                                                               const std::string& path);
  Rows get_all_project_locations(const std::string& project_id);
  Rows get_all_project_location_rows(const std::optional<TextList>& project_ids = std::nullopt);
  void delete_project_location(const std::string& user_id, const std::string& project_id,
                               const std::string& project_location);
  CountsById get_all_project_user_counts(const std::optional<TextList>& project_ids = std::nullopt);

 private:
  std::mutex project_upsert_mutex_;
};

}  // namespace tarnel::storage

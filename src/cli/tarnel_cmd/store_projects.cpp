#include "cli/tarnel_cmd/store_projects.hpp"

#include "common/paths.hpp"
#include "storage/database_manager.hpp"

namespace tarnel::cli {
namespace {

std::string with_separator(const std::string& folder) {
  std::string absolute = paths::absolute(folder);
  if (absolute.empty() || absolute.back() != '/') absolute += '/';
  return absolute;
}

}  // namespace

json::Value all_stored_projects() {
  json::Value projects = json::Value::array();
  for (auto& row : storage::DB().backend()->get_all_projects_query(std::nullopt)) projects.push_back(std::move(row));
  return projects;
}

std::optional<StoredLocation> stored_location_for(const std::string& user_id, const std::string& path) {
  const std::string wanted = with_separator(path);
  for (const auto& row : storage::DB().backend()->get_project_at_location_query(user_id, path)) {
    const auto location = row.value("project_location", json::Value());
    const auto project_id = row.value("project_id", json::Value());
    if (!location.is_string() || !project_id.is_string()) continue;
    if (wanted.starts_with(with_separator(location.get<std::string>()))) {
      return StoredLocation{project_id.get<std::string>(), location.get<std::string>()};
    }
  }
  return std::nullopt;
}

}  // namespace tarnel::cli

/*
 * Answers project lookups straight from the storage facade, reshaping its rows into one JSON array
 * and its pair of project id and folder into a StoredLocation for callers.
 */
#include "cli/tarnel_cmd/store_projects.hpp"

#include "storage/database_manager.hpp"

namespace tarnel::cli {

json::Value all_stored_projects() {
  json::Value projects = json::Value::array();
  for (auto& row : storage::DB().get_all_projects()) projects.push_back(std::move(row));
  return projects;
}

std::optional<StoredLocation> stored_location_for(const std::string& user_id, const std::string& path) {
  auto found = storage::DB().find_project_for_location(user_id, path);
  if (!found) return std::nullopt;
  return StoredLocation{std::move(found->first), std::move(found->second)};
}

}  // namespace tarnel::cli

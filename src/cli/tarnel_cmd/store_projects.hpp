#pragma once
// The project lookups `tarnel` makes in the store itself (in-process, through
// the storage facade), without the server.
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::cli {

// Every stored project as an array of rows with at least "project_id", "name"
// and "description", in the store's order (most recently run first).
json::Value all_stored_projects();

struct StoredLocation {
  std::string project_id;
  std::string project_location;
};

// The stored folder of `user_id` that is `path` or encloses it, with its project.
std::optional<StoredLocation> stored_location_for(const std::string& user_id, const std::string& path);

}  // namespace tarnel::cli

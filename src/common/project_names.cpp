/*
 * Checks and suggests project names against a JSON list supplied by the caller. Both the
 * availability check and the suggestion first collect the names in use into a set, leaving out the
 * project being renamed, and then look up the trimmed candidate. Nothing is stored between calls,
 * so an answer holds just for the list passed in.
 */
#include "common/project_names.hpp"

#include <stdexcept>
#include <unordered_set>

#include "common/project_marker.hpp"
#include "common/unicode.hpp"

namespace tarnel::project {
namespace fs = std::filesystem;

namespace {

std::unordered_set<std::string> taken_names(const std::optional<std::string>& exclude_project_id,
                                            const json::Value& projects) {
  std::unordered_set<std::string> taken;
  // A null list means nothing is taken, while another non-array value throws, so a wrongly shaped
  // argument is not mistaken for an empty list.
  if (projects.is_null()) return taken;
  if (!projects.is_array()) throw std::invalid_argument("The project list must be a JSON array.");
  for (const json::Value& project : projects) {
    if (!project.is_object()) continue;
    auto name = project.find("name");
    if (name == project.end() || !name->is_string()) continue;
    auto project_id = project.find("project_id");
    // The excluded project's own name stays free for it. A row without a text id can't match the
    // exclusion, so its name still counts as taken.
    if (exclude_project_id && project_id != project.end() && project_id->is_string() &&
        project_id->get_ref<const std::string&>() == *exclude_project_id) {
      continue;
    }
    taken.insert(name->get<std::string>());
  }
  return taken;
}

}  // namespace

std::string normalize_project_name(std::string_view name) {
  std::string_view normalized = unicode::py_strip(name);
  if (normalized.empty()) throw std::invalid_argument("Project name is required.");
  return std::string(normalized);
}

bool is_project_name_available(std::string_view name, const std::optional<std::string>& exclude_project_id,
                               const json::Value& projects) {
  return !taken_names(exclude_project_id, projects).contains(normalize_project_name(name));
}

std::string suggest_available_project_name(std::string_view base_name,
                                           const std::optional<std::string>& exclude_project_id,
                                           const json::Value& projects) {
  std::string base(unicode::py_strip(base_name));
  if (base.empty()) base = DEFAULT_PROJECT_NAME;
  const auto taken = taken_names(exclude_project_id, projects);
  if (!taken.contains(base)) return base;
  // The set is finite, so the search ends. With "Demo" and "Demo-2" taken, the result is "Demo-3".
  for (long long suffix = 2;; ++suffix) {
    std::string candidate = base + "-" + std::to_string(suffix);
    if (!taken.contains(candidate)) return candidate;
  }
}

std::string suggest_project_name_for_root(const fs::path& project_root,
                                          const std::optional<std::string>& exclude_project_id,
                                          const json::Value& projects) {
  return suggest_available_project_name(absolute_project_root(project_root).filename().string(), exclude_project_id,
                                        projects);
}

}  // namespace tarnel::project

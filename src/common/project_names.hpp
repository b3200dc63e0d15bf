#pragma once
// Project name rules: a name is non-empty once trimmed (Python white space),
// and names are compared exactly (case and inner blanks count) against a
// caller's list of projects: a JSON array of objects with at least
// "project_id" and "name", or null for no list. Rows whose "name" is not text
// hold no name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::project {

inline constexpr const char* DEFAULT_PROJECT_NAME = "Project";

// The trimmed name. Throws std::invalid_argument("Project name is required.")
// when nothing is left.
std::string normalize_project_name(std::string_view name);

// Whether no listed project other than the excluded one has this name; with
// no list every name is available. Throws as normalize_project_name.
bool is_project_name_available(std::string_view name, const std::optional<std::string>& exclude_project_id = {},
                               const json::Value& projects = nullptr);

// The trimmed base (or "Project" when empty) when free, else the first free
// of base-2, base-3, ...
std::string suggest_available_project_name(std::string_view base_name,
                                           const std::optional<std::string>& exclude_project_id = {},
                                           const json::Value& projects = nullptr);

// A free name from the last component of the root's absolute path ("Project"
// for the file-system root).
std::string suggest_project_name_for_root(const std::filesystem::path& project_root,
                                          const std::optional<std::string>& exclude_project_id = {},
                                          const json::Value& projects = nullptr);

}  // namespace tarnel::project

/*
 * Turns a typed project id, or the start of one, into a stored id. match_project_id_prefix
 * searches a given list and returns either the id or a failure object; resolve_project_id_prefix
 * hands it the stored projects and throws that failure as a CommandResult.
 */
#include "cli/tarnel_cmd/project_prefix.hpp"

#include <algorithm>

#include "cli/tarnel_cmd/store_projects.hpp"
#include "cli/tarnel_cmd/tool_output.hpp"
#include "common/unicode.hpp"

namespace tarnel::cli {
namespace {

constexpr std::size_t kMaxListedMatches = 10;

// A missing or non-string member reads as empty text, which cannot match because the prefix is
// never empty by then.
std::string text_member(const json::Value& row, const char* key) {
  const auto member = row.find(key);
  return member != row.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

std::variant<std::string, json::Value> match_project_id_prefix(const std::string& input, const json::Value& projects) {
  const std::string prefix(unicode::py_strip(input));
  if (prefix.empty()) return failure("Project ID is required.");
  // An exact id wins first, so with "ab" and "abc" stored, typing "ab" is not ambiguous.
  for (const auto& row : projects) {
    if (text_member(row, "project_id") == prefix) return prefix;
  }
  const std::string lowered_prefix = unicode::py_lower(prefix);
  std::vector<const json::Value*> matches;
  for (const auto& row : projects) {
    if (unicode::py_lower(text_member(row, "project_id")).starts_with(lowered_prefix)) matches.push_back(&row);
  }
  // Returns the id as stored, which may differ in case from what was typed.
  if (matches.size() == 1) return text_member(*matches.front(), "project_id");
  if (matches.empty()) {
    json::Value missing = failure("No project found for project-id prefix '" + prefix + "'.");
    missing["hint"] = "Run `uv run tarnel projects` to list available project IDs.";
    return missing;
  }
  json::Value ambiguous = failure("Project-id prefix '" + prefix + "' is ambiguous.");
  json::Value listed = json::Value::array();
  for (std::size_t i = 0; i < std::min(matches.size(), kMaxListedMatches); ++i) {
    json::Value match = json::Value::object();
    match["project_id"] = matches[i]->value("project_id", json::Value());
    match["name"] = matches[i]->value("name", json::Value());
    listed.push_back(std::move(match));
  }
  ambiguous["matches"] = std::move(listed);
  ambiguous["hint"] = "Use a longer prefix or the full project ID.";
  return ambiguous;
}

std::string resolve_project_id_prefix(const std::string& input) {
  // Tested before the stored projects are fetched, so blank input fails without that lookup.
  if (unicode::py_strip(input).empty()) fail("Project ID is required.");
  auto result = match_project_id_prefix(input, all_stored_projects());
  if (auto* failed = std::get_if<json::Value>(&result)) throw CommandResult(std::move(*failed));
  return std::get<std::string>(result);
}

}  // namespace tarnel::cli

#pragma once
// Project ids given to `tarnel` may be any unambiguous prefix of a stored id.
#include <string>
#include <variant>

#include "common/json_text.hpp"

namespace tarnel::cli {

// The full id that `input` names among `projects` (rows with "project_id" and
// "name", in the store's order), or the failure object to print: "Project ID is
// required." for blank input, "No project found ..." with a "hint", or "...
// is ambiguous." with up to 10 "matches" and a "hint". An exact id wins over
// longer ids that it prefixes; otherwise the match ignores letter case.
std::variant<std::string, json::Value> match_project_id_prefix(const std::string& input, const json::Value& projects);

// match_project_id_prefix against every stored project; throws CommandResult
// with the failure object.
std::string resolve_project_id_prefix(const std::string& input);

}  // namespace tarnel::cli

#pragma once
// The priors settings of a project row as the facade gives them out.
#include <string>

#include "common/json_text.hpp"
#include "storage/rows.hpp"

namespace tarnel::storage {

inline constexpr const char* DEFAULT_PRIORS_LATENCY_TIER = "MEDIUM";

// The value as text, upper-cased; "MEDIUM" for null, empty text or anything
// that is not "LOW" or "MEDIUM" afterwards. Numbers are taken as their text.
std::string normalize_priors_latency_tier(const json::Value& value);
// Text is true when, trimmed and lower-cased, it is "1", "on", "yes" or "true";
// other values count by their truth (null, 0, false, empty: false).
bool normalize_prior_injection_disabled(const json::Value& value);
// The row with both settings normalised (a missing setting takes its default).
Row normalize_project_row(Row row);

}  // namespace tarnel::storage

/*
 * Reduces loosely typed project settings to a valid tier string and a real boolean, so code that
 * reads a normalised row can convert both without checking.
 */
#include "storage/project_settings.hpp"

#include "common/unicode.hpp"

namespace tarnel::storage {

std::string normalize_priors_latency_tier(const json::Value& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number() || value.is_boolean()) {
    // The number 1 becomes "1", which is no tier and so ends as the default.
    text = json::dumps(value);
  }
  if (text.empty()) return DEFAULT_PRIORS_LATENCY_TIER;
  // Spaces are not trimmed: "low" gives "LOW", but " low" gives "MEDIUM".
  text = unicode::py_upper(text);
  return text == "LOW" || text == "MEDIUM" ? text : DEFAULT_PRIORS_LATENCY_TIER;
}

bool normalize_prior_injection_disabled(const json::Value& value) {
  if (value.is_string()) {
    const std::string word = unicode::py_lower(unicode::py_strip(value.get_ref<const std::string&>()));
    // Text "2" is false, though the number 2 is true below.
    return word == "1" || word == "on" || word == "yes" || word == "true";
  }
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_null()) return false;
  // Only arrays and objects normally get here.
  return !value.empty();
}

Row normalize_project_row(Row row) {
  const auto tier = row.find("priors_latency_tier");
  row["priors_latency_tier"] = normalize_priors_latency_tier(tier == row.end() ? json::Value() : *tier);
  const auto flag = row.find("prior_injection_disabled");
  row["prior_injection_disabled"] = normalize_prior_injection_disabled(flag == row.end() ? json::Value() : *flag);
  return row;
}

}  // namespace tarnel::storage

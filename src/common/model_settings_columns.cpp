/*
 * Resolves tier names to settings tiers, default models and labels, and builds the user-record
 * column names from the header's constants. The tier lookups scan small constant tables and return
 * views of their literals, not of the argument. The two column lists are built on first use and
 * then shared by reference.
 */
#include "common/model_settings_columns.hpp"

namespace tarnel::model_settings {
namespace {

// One scan serves both entry types: the requires test picks model_name where the entry has it, and
// the other branch is discarded, so it need not compile for that type.
template <class Table>
std::optional<std::string_view> lookup(const Table& table, std::string_view tier) {
  for (const auto& entry : table) {
    if (entry.tier == tier) {
      if constexpr (requires { entry.model_name; }) {
        return entry.model_name;
      } else {
        return entry.display_name;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view settings_tier_for(std::string_view tier) {
  for (const auto settings_tier : USER_LLM_TIERS) {
    if (settings_tier == tier) return settings_tier;
  }
  for (const auto& mapping : INFER_TIER_TO_SETTINGS_TIER) {
    if (mapping.infer_tier == tier) return mapping.settings_tier;
  }
  return USER_LLM_TIERS[0];
}

std::string tier_field_column(std::string_view tier, std::string_view field) {
  return "llm_" + std::string(tier) + "_" + std::string(field);
}

std::string tier_verified_column(std::string_view tier) { return "llm_" + std::string(tier) + "_verified"; }

const std::vector<std::string>& USER_LLM_DB_COLUMNS() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    for (const auto tier : USER_LLM_TIERS) {
      for (const auto field : TIER_DB_FIELD_NAMES) out.push_back(tier_field_column(tier, field));
    }
    return out;
  }();
  return columns;
}

const std::vector<std::string>& USER_LLM_VERIFIED_DB_COLUMNS() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    for (const auto tier : USER_LLM_TIERS) out.push_back(tier_verified_column(tier));
    return out;
  }();
  return columns;
}

// Chat tier names are not in this table: "cheap" gives none until settings_tier_for has turned it
// into "helper".
std::optional<std::string_view> default_model_for(std::string_view tier) { return lookup(DEFAULT_TIER_MODELS, tier); }

std::optional<std::string_view> local_model_default_for(std::string_view tier) {
  return lookup(LOCAL_MODEL_DEFAULTS, tier);
}

// This table lists chat tier names too, so "cheap" gives "Fast Helper Model" without being mapped
// first.
std::optional<std::string_view> tier_display_name(std::string_view tier) { return lookup(TIER_DISPLAY_NAMES, tier); }

}  // namespace tarnel::model_settings

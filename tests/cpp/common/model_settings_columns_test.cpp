/*
 * Checks the fixed list of database columns for model settings and the look-ups from tier names to
 * settings tiers, default models and display names.
 */
#include "common/model_settings_columns.hpp"

#include <gtest/gtest.h>

namespace tarnel::model_settings {
namespace {

TEST(ModelSettingsColumns, ColumnsAndTierNames) {
  const auto& columns = USER_LLM_DB_COLUMNS();
  ASSERT_EQ(columns.size(), 55u);
  EXPECT_EQ(columns.front(), "llm_primary_connection_type");
  // The 55 columns are five tiers of 11 each, so index 11 * 2 + 6 = 28 is the seventh column of
  // the third tier. Inserting or reordering columns shifts it.
  EXPECT_EQ(columns[11 * 2 + 6], "llm_ultra_helper_aws_secret_access_key");
  EXPECT_EQ(columns.back(), "llm_reranker_base_url");
  EXPECT_EQ(USER_LLM_VERIFIED_DB_COLUMNS(),
            (std::vector<std::string>{"llm_primary_verified", "llm_helper_verified", "llm_ultra_helper_verified",
                                      "llm_embedding_verified", "llm_reranker_verified"}));
  // An unknown tier name falls back to "primary", whereas tier_display_name below returns no value
  // for one.
  const std::pair<const char*, const char*> mapped[] = {
      {"expensive", "primary"}, {"cheap", "helper"},           {"ultra-cheap", "ultra_helper"},
      {"embedding", "embedding"}, {"reranker", "reranker"},    {"anything", "primary"}};
  for (const auto& [tier, settings_tier] : mapped) EXPECT_EQ(settings_tier_for(tier), settings_tier) << tier;
  EXPECT_EQ(default_model_for("helper"), "openai/gpt-5.4-mini");
  EXPECT_EQ(local_model_default_for("reranker"), "bge-reranker-v2-m3");
  EXPECT_EQ(tier_display_name("ultra-cheap"), "Ultra-Fast Helper Model");
  EXPECT_FALSE(tier_display_name("other").has_value());
}

}  // namespace
}  // namespace tarnel::model_settings

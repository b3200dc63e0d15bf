/*
 * Tests how nested model settings are flattened into one object of database columns. For each
 * tier, the connection type and the vendor decide which fields are kept; fields that do not apply
 * become null, and text is trimmed. The helpers that find the vendor and its kind of credentials
 * are tested on their own as well.
 */
#include "common/model_settings_flatten.hpp"

#include <gtest/gtest.h>

namespace tarnel::model_settings {
namespace {

using json::Value;

// Wraps a single tier as "primary", so its results appear under the llm_primary_ prefix.
Value flatten_tier(const Value& tier) { return flatten_user_llm_settings(Value{{"primary", tier}}); }

TEST(FlattenUserLlmSettings, KeepsOnlyTheFieldsOfTheTiersConnection) {
  // No vendor is named, so it comes from the model name's prefix, vertex_ai. The Vertex fields
  // survive, the API key and AWS region are dropped, and the blank location becomes null.
  const Value vertex = flatten_tier({{"connection_type", "third_party_api"},
                                     {"model_name", " vertex_ai/gemini "},
                                     {"vertex_project", "proj"},
                                     {"vertex_location", "  "},
                                     {"vertex_credentials", "{}"},
                                     {"api_key", "k"},
                                     {"aws_region", "r"}});
  EXPECT_EQ(vertex["llm_primary_model_name"], "vertex_ai/gemini");
  EXPECT_EQ(vertex["llm_primary_vertex_project"], "proj");
  EXPECT_TRUE(vertex["llm_primary_vertex_location"].is_null());
  EXPECT_EQ(vertex["llm_primary_vertex_credentials"], "{}");
  EXPECT_TRUE(vertex["llm_primary_api_key"].is_null());
  EXPECT_TRUE(vertex["llm_primary_aws_region"].is_null());

  // The vendor the client names wins over the model name's prefix.
  const Value azure = flatten_tier({{"connection_type", "third_party_api"}, {"third_party_vendor", "azure"},
                                    {"model_name", "gpt"}, {"base_url", " https://az "}, {"api_key", 7}});
  EXPECT_EQ(azure["llm_primary_base_url"], "https://az");
  EXPECT_TRUE(azure["llm_primary_api_key"].is_null());  // not text: absent

  const Value local = flatten_tier({{"connection_type", "locally_hosted"}, {"local_provider", "ollama"},
                                    {"model_name", ""}, {"api_key", "k"}, {"base_url", "http://h:1"}});
  EXPECT_EQ(local["llm_primary_local_provider"], "ollama");
  // An empty model name is replaced by the tier's default.
  EXPECT_EQ(local["llm_primary_model_name"], "openai/gpt-5.4");
  EXPECT_TRUE(local["llm_primary_api_key"].is_null());
  EXPECT_EQ(local["llm_primary_base_url"], "http://h:1");

  // Empty settings still yield every column, so a missing tier shows as nulls and defaults, not as
  // absent keys.
  const Value columns = flatten_user_llm_settings(Value::object());
  EXPECT_EQ(columns.size(), 55u);
  EXPECT_TRUE(columns["llm_reranker_connection_type"].is_null());
  EXPECT_EQ(columns["llm_reranker_local_provider"], "vllm");
}

TEST(FlattenUserLlmSettings, VendorAndAuthType) {
  EXPECT_EQ(derive_third_party_vendor(" bedrock/claude "), "bedrock");
  // An empty prefix before the slash names no vendor, and neither does a name without a slash or a
  // null.
  EXPECT_FALSE(derive_third_party_vendor("/x"));
  EXPECT_FALSE(derive_third_party_vendor("plain"));
  EXPECT_FALSE(derive_third_party_vendor(nullptr));
  EXPECT_EQ(third_party_vendor_auth_type("bedrock"), "aws_credentials");
  EXPECT_EQ(third_party_vendor_auth_type("vertex_ai"), "vertex_credentials");
  EXPECT_EQ(third_party_vendor_auth_type("openai"), "api_key");
}

}  // namespace
}  // namespace tarnel::model_settings

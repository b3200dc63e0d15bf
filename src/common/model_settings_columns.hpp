#pragma once
// The vocabulary of per-user model settings: the tiers, the fields of a tier,
// the user-record columns that store them and the built-in defaults. Every
// storage backend stores exactly these columns; the settings logic and the
// routes name tiers and fields through these constants.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::model_settings {

// Settings tiers, in their order.
inline constexpr std::array<std::string_view, 5> USER_LLM_TIERS = {"primary", "helper", "ultra_helper", "embedding",
                                                                   "reranker"};

// Fields of one tier's settings, in their order. Every field but the first
// three may be absent.
inline constexpr std::array<std::string_view, 11> TIER_DB_FIELD_NAMES = {
    "connection_type", "local_provider",        "model_name",     "api_key",
    "aws_region",      "aws_access_key_id",     "aws_secret_access_key", "vertex_project",
    "vertex_location", "vertex_credentials",    "base_url"};

// Fields that hold credentials: stored in protected form, never sent to clients.
inline constexpr std::array<std::string_view, 4> TIER_CREDENTIAL_FIELD_NAMES = {
    "api_key", "aws_access_key_id", "aws_secret_access_key", "vertex_credentials"};

inline constexpr std::string_view CONNECTION_TYPE_THIRD_PARTY_API = "third_party_api";
inline constexpr std::string_view CONNECTION_TYPE_LOCALLY_HOSTED = "locally_hosted";
inline constexpr std::string_view DEFAULT_LOCAL_PROVIDER = "vllm";

// Chat tier names of callers and the settings tier each maps to.
struct InferTierMapping {
  std::string_view infer_tier;
  std::string_view settings_tier;
};
inline constexpr std::array<InferTierMapping, 3> INFER_TIER_TO_SETTINGS_TIER = {{
    {"expensive", "primary"},
    {"cheap", "helper"},
    {"ultra-cheap", "ultra_helper"},
}};

// The settings tier of a caller's tier name: a settings tier maps to itself, a
// chat tier name to its settings tier, anything else to "primary".
std::string_view settings_tier_for(std::string_view tier);

// "llm_" + tier + "_" + field, e.g. llm_ultra_helper_aws_secret_access_key.
std::string tier_field_column(std::string_view tier, std::string_view field);
// "llm_" + tier + "_verified", e.g. llm_embedding_verified.
std::string tier_verified_column(std::string_view tier);

// The 55 setting columns (each tier in order, each field in order) and the 5
// verified columns (each tier in order).
const std::vector<std::string>& USER_LLM_DB_COLUMNS();
const std::vector<std::string>& USER_LLM_VERIFIED_DB_COLUMNS();

// Built-in model of each tier (every default tier is "third_party_api" with the
// local provider "vllm" and nothing else set) and the default model of a local tier.
struct TierModel {
  std::string_view tier;
  std::string_view model_name;
};
inline constexpr std::array<TierModel, 5> DEFAULT_TIER_MODELS = {{
    {"primary", "openai/gpt-5.4"},
    {"helper", "openai/gpt-5.4-mini"},
    {"ultra_helper", "openai/gpt-5.4-nano"},
    {"embedding", "cohere/embed-v4.0"},
    {"reranker", "cohere/rerank-v3.5"},
}};
inline constexpr std::array<TierModel, 5> LOCAL_MODEL_DEFAULTS = {{
    {"primary", "Meta-Llama-3.1-70B-Instruct"},
    {"helper", "Meta-Llama-3.1-8B-Instruct"},
    {"ultra_helper", "Meta-Llama-3.1-8B-Instruct"},
    {"embedding", "nomic-embed-text"},
    {"reranker", "bge-reranker-v2-m3"},
}};

// Display names of settings tiers and of the chat tier names.
struct TierDisplayName {
  std::string_view tier;
  std::string_view display_name;
};
inline constexpr std::array<TierDisplayName, 8> TIER_DISPLAY_NAMES = {{
    {"primary", "Smart Primary Model"},
    {"expensive", "Smart Primary Model"},
    {"helper", "Fast Helper Model"},
    {"cheap", "Fast Helper Model"},
    {"ultra_helper", "Ultra-Fast Helper Model"},
    {"ultra-cheap", "Ultra-Fast Helper Model"},
    {"embedding", "Embedding Model"},
    {"reranker", "Reranker Model"},
}};

// Lookups in the tables above; none for an unknown tier.
std::optional<std::string_view> default_model_for(std::string_view tier);
std::optional<std::string_view> local_model_default_for(std::string_view tier);
std::optional<std::string_view> tier_display_name(std::string_view tier);

// Tiers that priors retrieval needs verified, by a project's latency tier.
inline constexpr std::array<std::string_view, 2> PRIOR_RETRIEVAL_REQUIRED_TIERS_LOW = {"embedding", "reranker"};
inline constexpr std::array<std::string_view, 4> PRIOR_RETRIEVAL_REQUIRED_TIERS_MEDIUM = {"embedding", "reranker",
                                                                                         "helper", "ultra_helper"};

inline constexpr std::string_view PALANTIR_OPENAI_PROXY_BASE_PATH = "/api/v2/llm/proxy/openai/v1";
inline constexpr std::string_view API_KEY_PREVIEW_MASK = "****************";
inline constexpr std::size_t API_KEY_PREVIEW_VISIBLE_CHARS = 3;

}  // namespace tarnel::model_settings

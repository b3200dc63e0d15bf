#pragma once
// Per-user model settings turned into the user-record columns that store them,
// with the few provider facts this needs (vendor of a model name, the vendor's
// authentication type, vendors that need an endpoint, local provider keys).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::model_settings {

// Local model server keys, "vllm" (the default) first.
inline constexpr std::array<std::string_view, 9> LOCAL_MODEL_PROVIDER_KEYS = {
    "vllm", "ollama", "huggingface", "llama_cpp", "localai", "lm_studio", "oobabooga", "fastchat",
    "openai_api_compatible"};
// Vendors reached through an endpoint the user types in.
inline constexpr std::array<std::string_view, 3> THIRD_PARTY_BASE_URL_VENDORS = {"azure", "azure_ai", "palantir"};

// The value when it is a known local provider key, else "vllm".
std::string normalize_local_model_provider(const json::Value& value);
// The text before the first "/" of the trimmed model name; none without a "/"
// or with nothing before it.
std::optional<std::string> derive_third_party_vendor(const json::Value& model_name);
// "aws_credentials" for "bedrock", "vertex_credentials" for "vertex_ai", else "api_key".
std::string_view third_party_vendor_auth_type(std::string_view vendor);

// The 55 setting columns ("llm_<tier>_<field>") of nested settings (tier ->
// field -> value; a tier may carry "third_party_vendor"). Texts are trimmed and
// an empty result is written as null; credential and cloud fields are kept only
// for a "third_party_api" tier whose vendor authenticates with them, the
// endpoint only for local tiers and vendors that need one; a missing model name
// takes the tier's default model and an unknown local provider becomes "vllm".
json::Value flatten_user_llm_settings(const json::Value& settings);

}  // namespace tarnel::model_settings

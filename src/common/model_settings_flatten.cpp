/*
 * Turns nested per-tier settings into one flat object of column values, dropping credentials and
 * endpoints that the tier's connection does not use. For each tier it first settles connection
 * type, vendor and authentication type, then passes each field through the rule for its kind. A
 * missing or non-object part of the input reads as null, and the columns under it then take their
 * default or null.
 */
#include "common/model_settings_flatten.hpp"

#include <algorithm>

#include "common/model_settings_columns.hpp"
#include "common/unicode.hpp"

namespace tarnel::model_settings {

namespace {

// Trimmed text, or none for anything else or an empty result.
std::optional<std::string> trimmed_text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text(unicode::py_strip(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

// Returns a reference into `object` or to one shared null, so calls can be chained over absent
// levels. The result must not outlive `object`.
const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(std::string(key));
  return it == object.end() ? null_value : *it;
}

json::Value or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// The authentication type that owns a credential or cloud field; none for the
// other fields.
std::optional<std::string_view> owning_auth_type(std::string_view field) {
  // The strings returned here must equal those of third_party_vendor_auth_type, because the
  // flattening compares the two. A new credential field without a branch here would always be
  // written as null.
  if (field == "api_key") return "api_key";
  if (field == "aws_region" || field == "aws_access_key_id" || field == "aws_secret_access_key") {
    return "aws_credentials";
  }
  if (field == "vertex_project" || field == "vertex_location" || field == "vertex_credentials") {
    return "vertex_credentials";
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_local_model_provider(const json::Value& value) {
  if (value.is_string()) {
    const auto& key = value.get_ref<const std::string&>();
    if (std::find(LOCAL_MODEL_PROVIDER_KEYS.begin(), LOCAL_MODEL_PROVIDER_KEYS.end(), key) !=
        LOCAL_MODEL_PROVIDER_KEYS.end()) {
      return key;
    }
  }
  return std::string(DEFAULT_LOCAL_PROVIDER);
}

std::optional<std::string> derive_third_party_vendor(const json::Value& model_name) {
  const auto name = trimmed_text(model_name);
  if (!name) return std::nullopt;
  // Only the first "/" counts: " azure/openai/x " is trimmed and gives "azure".
  const auto slash = name->find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return name->substr(0, slash);
}

std::string_view third_party_vendor_auth_type(std::string_view vendor) {
  if (vendor == "bedrock") return "aws_credentials";
  if (vendor == "vertex_ai") return "vertex_credentials";
  return "api_key";
}

json::Value flatten_user_llm_settings(const json::Value& settings) {
  json::Value columns = json::Value::object();
  for (const std::string_view tier : USER_LLM_TIERS) {
    const json::Value& tier_settings = member(settings, tier);
    const json::Value& connection_type = member(tier_settings, "connection_type");
    const bool third_party = connection_type.is_string() && connection_type == CONNECTION_TYPE_THIRD_PARTY_API;
    const bool local = connection_type.is_string() && connection_type == CONNECTION_TYPE_LOCALLY_HOSTED;
    std::optional<std::string> vendor = trimmed_text(member(tier_settings, "third_party_vendor"));
    // An explicit vendor wins; the model name is consulted only when that one is absent, blank or
    // not text.
    if (!vendor) vendor = derive_third_party_vendor(member(tier_settings, "model_name"));
    // An unknown vendor falls to "api_key". For a tier that is not third-party the value has no
    // effect, as the credential branch below tests third_party first.
    const std::string_view auth_type = third_party ? third_party_vendor_auth_type(vendor.value_or("")) : "api_key";
    const bool vendor_needs_endpoint =
        vendor && std::find(THIRD_PARTY_BASE_URL_VENDORS.begin(), THIRD_PARTY_BASE_URL_VENDORS.end(), *vendor) !=
                      THIRD_PARTY_BASE_URL_VENDORS.end();

    for (const std::string_view field : TIER_DB_FIELD_NAMES) {
      const json::Value& value = member(tier_settings, field);
      json::Value column;
      if (field == "connection_type") {
        column = value;
      } else if (field == "local_provider") {
        column = normalize_local_model_provider(value);
      } else if (field == "model_name") {
        const auto name = trimmed_text(value);
        // Each settings tier has an entry in DEFAULT_TIER_MODELS, so the empty fallback is not
        // reached; a tier added without one would store "".
        column = name ? json::Value(*name) : json::Value(std::string(default_model_for(tier).value_or("")));
      } else if (field == "base_url") {
        if (local || (third_party && vendor_needs_endpoint)) column = or_null(trimmed_text(value));
      } else if (third_party && owning_auth_type(field) == auth_type) {
        // For a third-party "bedrock/x" the three aws_ fields come through, while api_key stays
        // null even if the input has one.
        column = or_null(trimmed_text(value));
      }
      // Written even when null, so the result holds all 55 keys whatever the input.
      columns[tier_field_column(tier, field)] = std::move(column);
    }
  }
  return columns;
}

}  // namespace tarnel::model_settings

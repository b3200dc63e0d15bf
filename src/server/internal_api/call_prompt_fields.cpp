#include "server/internal_api/call_prompt_fields.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/dotted_keys.hpp"
#include "common/retrieval_context.hpp"
#include "storage/blob_store.hpp"

namespace tarnel::server {
namespace {

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::size_t shared_leading_pairs(const priors_fields::Pairs& a, const priors_fields::Pairs& b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t count = 0;
  while (count < limit && a[count] == b[count]) ++count;
  return count;
}

std::string text_member(const json::Value& row, const char* key) {
  const json::Value* value = member(row, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

CleanedInput clean_recorded_input(const std::string& input_json, std::string_view api_type) {
  return clean_recorded_envelope(json::parse_tolerant(storage::restore(input_json)), api_type);
}

CleanedInput clean_recorded_envelope(const json::Value& envelope, std::string_view api_type) {
  if (!envelope.is_object()) throw RecordedInputError("Recorded input payload is not a JSON object");
  if (member(envelope, "raw") == nullptr) throw RecordedInputError("Recorded input payload has no \"raw\" member");
  const json::Value* to_show = member(envelope, "to_show");
  auto stripped = priors_fields::strip_priors_from_flattened(
      payload::flatten_complete_to_show(to_show != nullptr ? *to_show : json::Value()));
  CleanedInput out;
  auto pairs = priors_fields::extract_bearing_pairs(stripped.flattened, api_type);
  out.content_pairs = std::move(pairs.content);
  out.prompt_pairs = std::move(pairs.prompt);
  out.cleaned = std::move(stripped.flattened);
  out.inherited_prior_ids = std::move(stripped.inherited_prior_ids);
  return out;
}

std::string compute_prompt_suffix_json_for_run(const std::string&, const std::string& input_json,
                                               std::string_view api_type, const std::vector<json::Value>& earlier_rows) {
  const CleanedInput call = clean_recorded_input(input_json, api_type);
  std::size_t matched = 0;
  for (const auto& row : earlier_rows) {
    if (matched >= call.content_pairs.size()) break;
    if (text_member(row, "node_kind") != "llm") continue;
    const std::string input = text_member(row, "input_json");
    const std::string row_api_type = text_member(row, "api_type");
    if (input.empty() || row_api_type.empty()) continue;
    try {
      const CleanedInput earlier = clean_recorded_input(input, row_api_type);
      matched = std::max(matched, shared_leading_pairs(call.content_pairs, earlier.content_pairs));
    } catch (const std::exception&) {
      continue;  // an earlier input that cannot be read shares nothing
    }
  }
  return prompt_suffix_json_after(call, matched);
}

std::string prompt_suffix_json_after(const CleanedInput& call, std::size_t matched) {
  std::unordered_set<std::string> suffix_keys;
  for (std::size_t i = matched; i < call.content_pairs.size(); ++i) suffix_keys.insert(call.content_pairs[i].key);
  json::Value pairs = json::Value::array();
  for (const auto& pair : call.prompt_pairs) {
    if (!suffix_keys.contains(pair.key)) continue;
    json::Value item = json::Value::object();
    item["key"] = pair.key;
    item["value"] = pair.value;
    pairs.push_back(std::move(item));
  }
  return json::dumps(pairs, json::form_sorted());
}

std::string compute_llm_call_retrieval_input_json(const std::string& input_json, std::string_view api_type) {
  return retrieval_input_json(clean_recorded_input(input_json, api_type));
}

std::string retrieval_input_json(const CleanedInput& call) {
  std::vector<retrieval_context::Entry> suffix;
  suffix.reserve(call.content_pairs.size());
  for (const auto& pair : call.content_pairs) suffix.push_back({pair.key, pair.value});
  return retrieval_context::render_structured_raw_context({}, std::move(suffix));
}

}  // namespace tarnel::server

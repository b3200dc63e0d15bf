#include "server/internal_api/call_prompt_fields.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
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

// Deep enough for any request (counted in key segments); deeper views take the
// general path.
constexpr int kMaxWalkSegments = 64;

// Whether a map holds a key that is another key's dotted prefix ("a" and
// "a.b"): only then can two routes through a view name one dotted path.
bool has_prefix_key(const json::Value& map) {
  bool dotted = false;
  for (auto it = map.begin(); it != map.end() && !dotted; ++it) dotted = it.key().find('.') != std::string::npos;
  if (!dotted) return false;
  std::unordered_set<std::string_view> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.insert(it.key());
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string_view key = it.key();
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
      if (keys.contains(key.substr(0, dot))) return true;
    }
  }
  return false;
}

// Appends the text leaves of `value` under `path`, the path being the keys and
// list positions joined with ".". False when the general path is needed.
bool collect_text_fields(const json::Value& value, std::string& path, int segments,
                         std::vector<priors_fields::TextField>& fields, std::deque<std::string>& stripped_texts) {
  if (!value.is_structured() || value.empty()) {
    if (!value.is_string()) return true;
    const std::string& text = value.get_ref<const std::string&>();
    if (!priors_fields::is_gated(text)) {
      fields.push_back({path, &text});
    } else {
      fields.push_back({path, &stripped_texts.emplace_back(priors_fields::strip_priors_blocks_exact(text))});
    }
    return true;
  }
  const std::size_t mark = path.size();
  const auto visit = [&](std::string_view segment, const json::Value& child) {
    const int depth = segments + 1 + static_cast<int>(std::count(segment.begin(), segment.end(), '.'));
    if (depth >= kMaxWalkSegments) return false;
    if (segments > 0) path += '.';
    path.append(segment);
    const bool ok = collect_text_fields(child, path, depth, fields, stripped_texts);
    path.resize(mark);
    return ok;
  };
  if (value.is_object()) {
    if (has_prefix_key(value)) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!visit(it.key(), it.value())) return false;
    }
    return true;
  }
  char index[24];
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto written = std::to_chars(index, index + sizeof index, i);
    if (!visit(std::string_view(index, static_cast<std::size_t>(written.ptr - index)), value[i])) return false;
  }
  return true;
}

// The text fields of a stored view in complete form with priors blocks
// stripped, read in place: what flatten_complete_to_show and
// strip_priors_from_flattened give, without building the flattened copy.
//
// Unflattening a map and flattening it again only moves where the dots stand:
// every leaf keeps the path that joins the keys above it. Only two routes that
// join to the same path could make the copy differ (one leaf would take the
// other's place), and that needs a map holding a key that is another key's
// dotted prefix. The fields come in another order than the copy's, which does
// not matter: the pairs are sorted by key. None for views that need the
// general path (such prefixes, a list at the top, deep nesting).
std::optional<std::vector<priors_fields::TextField>> text_fields_in_place(const json::Value& view,
                                                                        std::deque<std::string>& stripped_texts) {
  std::vector<priors_fields::TextField> fields;
  if (view.is_null() || !view.is_structured()) return fields;  // {} or {"value": v}: no field of a pattern
  if (!view.is_object()) return std::nullopt;
  std::string path;
  if (!collect_text_fields(view, path, 0, fields, stripped_texts)) return std::nullopt;
  return fields;
}

}  // namespace

CleanedInput clean_recorded_input(const std::string& input_json, std::string_view api_type) {
  return clean_recorded_envelope(json::parse_tolerant(storage::restore(input_json)), api_type);
}

void require_recorded_envelope(bool is_object, bool has_raw) {
  if (!is_object) throw RecordedInputError("Recorded input payload is not a JSON object");
  if (!has_raw) throw RecordedInputError("Recorded input payload has no \"raw\" member");
}

CleanedInput clean_recorded_envelope(const json::Value& envelope, std::string_view api_type) {
  require_recorded_envelope(envelope.is_object(), member(envelope, "raw") != nullptr);
  const json::Value* to_show = member(envelope, "to_show");
  return clean_recorded_view(to_show != nullptr ? *to_show : json::Value(), api_type);
}

CleanedInput clean_recorded_view(const json::Value& to_show, std::string_view api_type) {
  std::deque<std::string> stripped_texts;
  auto fields = text_fields_in_place(to_show, stripped_texts);
  priors_fields::BearingPairs pairs;
  if (fields) {
    pairs = priors_fields::extract_bearing_pairs(std::move(*fields), api_type);
  } else {
    auto stripped = priors_fields::strip_priors_from_flattened(payload::flatten_complete_to_show(to_show));
    pairs = priors_fields::extract_bearing_pairs(stripped.flattened, api_type);
  }
  return {std::move(pairs.content), std::move(pairs.prompt)};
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

std::string retrieval_input_json(const CleanedInput& call) { return retrieval_input_json(call.content_pairs); }

std::string retrieval_input_json(priors_fields::Pairs content_pairs) {
  std::vector<retrieval_context::Entry> suffix;
  suffix.reserve(content_pairs.size());
  for (auto& pair : content_pairs) suffix.push_back({std::move(pair.key), std::move(pair.value)});
  return retrieval_context::render_structured_raw_context({}, std::move(suffix));
}

}  // namespace tarnel::server

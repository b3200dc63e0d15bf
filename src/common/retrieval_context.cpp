#include "common/retrieval_context.hpp"

#include "common/json_text.hpp"
#include "common/unicode.hpp"

#include <utility>

namespace tarnel::retrieval_context {
namespace {

json::Value entries_json(std::vector<Entry> entries) {
  json::Value list = json::Value::array();
  for (auto& entry : entries) {
    json::Value item = json::Value::object();
    item["key"] = std::move(entry.key);
    item["text"] = std::move(entry.text);
    list.push_back(std::move(item));
  }
  return list;
}

bool is_entry_list(const json::Value& value) {
  if (!value.is_array()) return false;
  for (const auto& entry : value) {
    if (!entry.is_object() || !entry.contains("key") || !entry.contains("text")) return false;
    if (!entry["key"].is_string() || !entry["text"].is_string()) return false;
  }
  return true;
}

}  // namespace

std::string render_structured_raw_context(std::vector<Entry> prefix, std::vector<Entry> suffix) {
  json::Value context = json::Value::object();
  context["prefix"] = entries_json(std::move(prefix));
  context["suffix"] = entries_json(std::move(suffix));
  return json::dumps(context, json::form_compact_unicode());
}

std::string render_suffix_only_raw_context(std::string_view text, std::string_view key) {
  return render_structured_raw_context({}, {Entry{std::string(key), std::string(text)}});
}

bool is_canonical(std::string_view text) {
  json::Value decoded;
  try {
    decoded = json::parse_tolerant(text);
  } catch (const json::ParseError&) {
    return false;
  }
  return decoded.is_object() && decoded.contains("prefix") && decoded.contains("suffix") &&
         is_entry_list(decoded["prefix"]) && is_entry_list(decoded["suffix"]);
}

std::string normalize_raw_context(std::string_view text) {
  const std::string_view trimmed = unicode::py_strip(text);
  if (trimmed.empty()) return "";
  if (is_canonical(trimmed)) return std::string(trimmed);
  return render_suffix_only_raw_context(trimmed);
}

}  // namespace tarnel::retrieval_context

/*
 * Turns request text into the two-list JSON context, or recognises text that already has that
 * shape. Normalising trims first, then parses to test the shape, and wraps whatever fails the test
 * as a single suffix entry through the same renderer that structured callers use.
 */
#include "common/retrieval_context.hpp"

#include "common/json_text.hpp"
#include "common/unicode.hpp"

#include <utility>

namespace tarnel::retrieval_context {
namespace {

// An empty array passes, and members beyond the two required ones are ignored.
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
  // The compact form of {"prefix": [...], "suffix": [...]}, each entry
  // {"key", "text"}, written directly: a whole conversation can be the suffix.
  const json::WriteOptions form = json::form_compact_unicode();
  // Fixed punctuation takes 25 bytes, and 21 per entry including quotes and comma, so both
  // allowances cover it; escaping can still outgrow the reservation, which only costs a
  // reallocation.
  std::size_t size = 32;
  for (const auto* entries : {&prefix, &suffix}) {
    for (const auto& entry : *entries) size += entry.key.size() + entry.text.size() + 24;
  }
  std::string out;
  out.reserve(size);
  const auto write_entries = [&](const std::vector<Entry>& entries) {
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out += i == 0 ? "{\"key\":" : ",{\"key\":";
      json::append_string(out, entries[i].key, form);
      out += ",\"text\":";
      json::append_string(out, entries[i].text, form);
      out += '}';
    }
    out += ']';
  };
  out += "{\"prefix\":";
  write_entries(prefix);
  out += ",\"suffix\":";
  write_entries(suffix);
  out += '}';
  return out;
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
  // Returned as written, not re-rendered, so inner spacing, member order and extra members
  // survive.
  if (is_canonical(trimmed)) return std::string(trimmed);
  // For example, hi becomes {"prefix":[],"suffix":[{"key":"manual.context","text":"hi"}]}, which a
  // second call returns unchanged.
  return render_suffix_only_raw_context(trimmed);
}

}  // namespace tarnel::retrieval_context

/*
 * Parses a recorded output envelope and looks for token usage in its plain response first, then in
 * its recorded stream events. Small helpers step through the JSON and answer null or none for a
 * missing or mistyped part, so the walk needs no exceptions beyond the parse itself. The usage
 * reader is shared by both routes, so they accept the same naming schemes and number forms.
 */
#include "storage/token_counts.hpp"

#include <cmath>
#include <limits>

#include "common/json_text.hpp"
#include "common/unicode.hpp"

namespace tarnel::storage {

namespace {

// The pointer refers into `value`, so it is valid only while that value lives unchanged.
const json::Value* object_member(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

// A null member counts as absent, so {"prompt_tokens": null, "input_tokens": 5} falls through to
// the second scheme.
bool has_count(const json::Value& usage, const char* key) {
  const auto it = usage.find(key);
  return it != usage.end() && !it->is_null();
}

std::optional<std::int64_t> read_count(const json::Value& usage, const char* key) {
  const auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double value = std::trunc(it->get<double>());
    // The limit lies just below 2^63, about 9.223e18, so the cast cannot overflow. NaN and
    // infinity are refused too, and 12.9 becomes 12.
    if (!std::isfinite(value) || std::abs(value) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_string()) {
    long long value = 0;
    if (unicode::parse_strict_int(it->get_ref<const std::string&>(), value)) return value;
  }
  return std::nullopt;
}

// The pair of the first naming scheme the usage object uses, or none.
std::optional<TokenCounts> usage_counts(const json::Value& usage) {
  static constexpr std::pair<const char*, const char*> kSchemes[] = {
      {"prompt_tokens", "completion_tokens"},
      {"input_tokens", "output_tokens"},
      {"promptTokenCount", "candidatesTokenCount"},
  };
  for (const auto& [input, output] : kSchemes) {
    // One present key settles the scheme even if its value cannot be read: {"prompt_tokens":
    // "abc", "input_tokens": 5} gives two empty counts, not 5.
    if (has_count(usage, input) || has_count(usage, output)) {
      return TokenCounts{read_count(usage, input), read_count(usage, output)};
    }
  }
  return std::nullopt;
}

// A scheme can match while both counts are unreadable, and this lets the caller go on to the next
// source.
bool yields_a_count(const std::optional<TokenCounts>& counts) {
  return counts && (counts->input_tokens || counts->output_tokens);
}

void add(std::optional<std::int64_t>& total, const std::optional<std::int64_t>& count) {
  if (count) total = total.value_or(0) + *count;
}

// Two "message_start" events with inputs 10 and 5 and one "message_delta" with output 7 give 15
// and 7. The `set` flag separates a stream without readable counts from one whose counts are zero.
std::optional<TokenCounts> stream_counts(const json::Value& sse) {
  const auto events = sse.find("events");
  if (events == sse.end() || !events->is_array()) return std::nullopt;
  TokenCounts totals;
  bool set = false;
  for (const auto& event : *events) {
    const json::Value* data = object_member(event, "data");
    if (data == nullptr) continue;
    const auto type = data->find("type");
    const bool is_type = type != data->end() && type->is_string();
    if (is_type && *type == "message_start") {
      const json::Value* message = object_member(*data, "message");
      const json::Value* usage = message ? object_member(*message, "usage") : nullptr;
      const auto counts = usage ? usage_counts(*usage) : std::nullopt;
      // Only the input side is taken here, so an output count in the same usage is not added.
      if (counts && counts->input_tokens) {
        add(totals.input_tokens, counts->input_tokens);
        set = true;
      }
    } else if (is_type && *type == "message_delta") {
      const json::Value* usage = object_member(*data, "usage");
      const auto counts = usage ? usage_counts(*usage) : std::nullopt;
      if (counts && counts->output_tokens) {
        add(totals.output_tokens, counts->output_tokens);
        set = true;
      }
    } else if (const json::Value* usage = object_member(*data, "usage")) {
      // Each side is replaced only when this event has it, so usage with just an output count
      // keeps the earlier input total.
      const auto counts = usage_counts(*usage);
      if (counts && counts->input_tokens) {
        totals.input_tokens = counts->input_tokens;
        set = true;
      }
      if (counts && counts->output_tokens) {
        totals.output_tokens = counts->output_tokens;
        set = true;
      }
    }
  }
  if (!set) return std::nullopt;
  return totals;
}

}  // namespace

TokenCounts derive_token_counts(const std::optional<std::string>& output_json) {
  if (!output_json) return {};
  json::Value envelope;
  try {
    envelope = json::parse_tolerant(*output_json);
  } catch (const json::ParseError&) {
    return {};
  }
  const json::Value* raw = object_member(envelope, "raw");
  if (raw == nullptr) return {};
  if (const json::Value* content = object_member(*raw, "content")) {
    for (const char* key : {"usage", "usageMetadata"}) {
      const json::Value* usage = object_member(*content, key);
      if (usage == nullptr) continue;
      auto counts = usage_counts(*usage);
      if (yields_a_count(counts)) return *counts;
    }
  }
  if (const json::Value* sse = object_member(*raw, "sse")) {
    if (auto counts = stream_counts(*sse)) return *counts;
  }
  return {};
}

}  // namespace tarnel::storage

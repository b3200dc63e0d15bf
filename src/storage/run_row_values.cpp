/*
 * Turns raw column values of a run into the values readers expect, with `normalize_run_row`
 * applying the single-value helpers to a whole row. Stored JSON is read leniently, so damaged
 * metrics or code versions fall back to an empty or missing value. Runtimes are strict: one that
 * is not a number throws and the row is not returned.
 */
#include "storage/run_row_values.hpp"

#include <charconv>
#include <stdexcept>

#include "common/unicode.hpp"

namespace tarnel::storage {

namespace {

// The object a stored JSON value stands for, or none when it names no object.
std::optional<json::Value> object_of(const json::Value& value) {
  if (value.is_object()) return value;
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  try {
    json::Value parsed = json::parse_tolerant(value.get_ref<const std::string&>());
    // Valid JSON that is not an object, such as "[1]" or "3", is treated like text that fails to
    // parse: both end in none.
    if (parsed.is_object()) return parsed;
  } catch (const json::ParseError&) {
  }
  return std::nullopt;
}

// Text is judged by its length and not its content, so "0" and "false" are true, while the integer
// 0 is false.
bool truth_value(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_binary()) return !value.get_binary().empty();
  return !value.empty();
}

}  // namespace

json::Value parse_custom_metrics(const json::Value& value) {
  return object_of(value).value_or(json::Value::object());
}

std::optional<json::Value> parse_code_version(const json::Value& value) { return object_of(value); }

std::optional<bool> normalize_thumb_label(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  return truth_value(value);
}

std::optional<double> normalize_runtime_seconds(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  double seconds = 0.0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    // `std::from_chars` skips no whitespace, so " 1.5 " has to be stripped before it can be read
    // as 1.5.
    const std::string_view text = unicode::py_strip(value.get_ref<const std::string&>());
    const auto result = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The end pointer must reach the end of the text; otherwise "12s" would be accepted as 12.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
      throw std::invalid_argument("Runtime seconds must be a number, got text: " + std::string(text));
    }
  } else {
    throw std::invalid_argument("Runtime seconds must be a number.");
  }
  // A NaN compares false here and is returned unchanged.
  return seconds < 0.0 ? 0.0 : seconds;
}

Row normalize_run_row(Row row) {
  const auto optional_value = [](const auto& value) { return value ? json::Value(*value) : json::Value(nullptr); };
  const json::Value missing;
  // The returned reference points into `row`, and adding a key may move its members. Each helper
  // below therefore builds its own value before the assignment inserts anything; do not keep the
  // reference across an insert.
  const auto member = [&](const char* key) -> const json::Value& {
    const auto it = row.find(key);
    return it == row.end() ? missing : *it;
  };
  row["custom_metrics"] = parse_custom_metrics(member("custom_metrics"));
  row["code_version"] = optional_value(parse_code_version(member("code_version_json")));
  // Unlike the runtimes below, the label is set even when the read did not select it, and is then
  // null.
  row["thumb_label"] = optional_value(normalize_thumb_label(member("thumb_label")));
  for (const char* key : {"runtime_seconds", "active_runtime_seconds"}) {
    if (row.contains(key)) row[key] = optional_value(normalize_runtime_seconds(row[key]));
  }
  // Overwrites any tags already in the row, so tags must be attached after normalising.
  row["tags"] = json::Value::array();
  return row;
}

}  // namespace tarnel::storage

#pragma once
// Stored run values turned into the shapes callers read (the normalised run row).
#include <optional>

#include "common/json_text.hpp"
#include "storage/rows.hpp"

namespace tarnel::storage {

// The run's metric map: an object passes; null or empty text gives {}; other
// text is parsed as JSON and kept only when it is an object, else {}.
json::Value parse_custom_metrics(const json::Value& value);

// The code version object by the same rule, with none where the rule gives {}
// for a missing value (an object, even an empty one, passes).
std::optional<json::Value> parse_code_version(const json::Value& value);

// None stays none; any other value becomes its truth value (0, "" and empty
// containers are false).
std::optional<bool> normalize_thumb_label(const json::Value& value);

// None stays none; a number (or text holding one) becomes a float, raised to 0.0
// when negative. Throws std::invalid_argument for anything else.
std::optional<double> normalize_runtime_seconds(const json::Value& value);

// A stored run row in read shape: `custom_metrics` a map, `code_version` added
// from `code_version_json`, `thumb_label` a boolean or none, the runtimes (when
// selected) floats, and `tags` added as an empty list.
Row normalize_run_row(Row row);

}  // namespace tarnel::storage

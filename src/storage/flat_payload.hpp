#pragma once
// One-level views of a stored payload, used by the blob store to rewrite string
// leaves: every key path joined by "." (list positions in decimal from 0), every
// value that is not a non-empty object or list is a leaf.
//
// Rebuilding splits each key at every "." into nested objects (sibling order
// kept) and turns every object whose keys are exactly the decimal numbers 0 to
// n-1 into a list. When two entries name one path, or one runs through another's
// leaf, the rebuild refuses (returns std::nullopt) instead of dropping a value.
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::storage::flat_payload {

// Deepest nesting the blob store flattens or rebuilds; deeper payloads are kept
// as they are.
inline constexpr int kMaxDepth = 512;

struct Entry {
  std::string key;
  json::Value value;
};

// The leaves of a non-empty object or list, in document order, moved out of
// `value`. Any other value gives no entries.
std::vector<Entry> flatten(json::Value&& value);

// The nested value of `entries` (their values moved in), or std::nullopt on a path collision or when a
// key has more than kMaxDepth segments.
std::optional<json::Value> rebuild(std::vector<Entry>&& entries);

}  // namespace tarnel::storage::flat_payload

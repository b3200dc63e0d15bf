#pragma once
// Flattening nested JSON into dotted keys and back, for display views.
//
// Two flat forms exist. The view form (`flatten_to_show`) joins only maps nested
// in maps; a list stays one value whose map elements are in view form themselves.
// The complete form (`flatten_complete_to_show`) also descends lists, an
// element's position being its key segment.
//
// Recorded payloads come from the agent, so nothing here fails on them:
// - Depth: a non-empty map or list nested kMaxViewDepth levels below the value
//   being processed is not walked; it is kept as its JSON text (the default
//   form). A key splits into at most kMaxViewDepth segments; the last keeps the
//   rest.
// - Colliding keys: splitting can make two keys claim one place ({"a": 1,
//   "a.b": 2}). A key without a separator always keeps its own member; among
//   dotted keys the first path wins; a dotted key that cannot be placed keeps
//   its literal key in the top-level map, at its turn. Nothing is dropped.
//   `unflatten_to_show_strict` refuses such input instead (user edits).
//
// The Python client implements the same rules (tarnel/common/dotted_keys.py);
// tests/fixtures/envelope_view.json pins both. All functions are pure and safe
// to call from any thread.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::payload {

using json::Value;

inline constexpr int kMaxViewDepth = 512;
inline constexpr std::string_view kKeySeparator = ".";

// A map in view form; any other value unchanged.
Value flatten_to_show(const Value& value);

// A view-form map turned back into nested form; any other value unchanged.
// Colliding keys follow the rule above.
Value unflatten_to_show(const Value& value);

// Two keys of `key` name one place (see above).
struct KeyCollisionError : std::invalid_argument {
  KeyCollisionError(const std::string& key)
      : std::invalid_argument("The key '" + key + "' collides with another key once split at '.'"), key(key) {}
  std::string key;
};

// `unflatten_to_show` for a view a user edited: throws KeyCollisionError where
// the lenient form keeps a literal key.
Value unflatten_to_show_strict(const Value& value);

// Nests a map of dotted keys split at `separator`; every dense numeric map (keys
// exactly "0" .. "n-1" in decimal, in any order) becomes a list. Values are
// leaves. Throws std::invalid_argument when `flat` is not a map or the separator
// is empty.
Value ordered_unflatten_list(const Value& flat, std::string_view separator = kKeySeparator);

// A stored view in complete form: null gives {}, a map is unflattened first, a
// list is flattened with positions as first segments, any other value gives
// {"value": it}.
Value flatten_complete_to_show(const Value& view);

// True for [] and {}.
bool is_empty_container(const Value& value);

// A subtree too deep to walk, kept as its JSON text.
Value deep_leaf(const Value& value);

}  // namespace tarnel::payload

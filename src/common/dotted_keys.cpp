/*
 * Converts maps between a flat form, whose keys are paths joined by a separator, and a nested
 * form. Flattening walks the value recursively and collects paths in an ObjectBuilder;
 * unflattening splits keys through a NestedBuilder, then goes down into the values. The complete
 * form chains the two: it nests a map first, then flattens it again with list positions as path
 * segments. In these view conversions a level count runs through the recursion, and a non-empty
 * container that reaches kMaxViewDepth is replaced by its JSON text.
 */
#include "common/dotted_keys.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnel::payload {

namespace {

using Object = Value::object_t;
using Array = Value::array_t;

// The members of a map as the vector they are (ordered_map's own operator[]
// looks keys up).
Object::Container& entries(Object& members) { return members; }
const Object::Container& entries(const Object& members) { return members; }

// A null prefix marks the top level and differs from an empty one: a member "b" under the key ""
// gets the path ".b", not "b".
std::string joined(const std::string* prefix, std::string_view segment) {
  if (prefix == nullptr) return std::string(segment);
  std::string path;
  path.reserve(prefix->size() + 1 + segment.size());
  path.append(*prefix).append(kKeySeparator).append(segment);
  return path;
}

// Sets the members of a map being built without ordered_json's linear key
// search. A key set twice keeps its first position and takes the last value,
// as a Python dict does.
class ObjectBuilder {
 public:
  // members_ points into value_, so a copy of the builder would still write into the first one's
  // map; pass it by reference.
  ObjectBuilder() : value_(Value::object()), members_(&value_.get_ref<Object&>()) {}

  void set(std::string key, Value member) {
    // The size is read before the append, so it is the position the new member is about to get.
    // Flattening {"a.b": 1, "a": {"b": 2}} sets "a.b" twice and yields {"a.b": 2}.
    const auto [found, inserted] = index_.try_emplace(key, members_->size());
    if (inserted) {
      members_->emplace_back(std::move(key), std::move(member));
    } else {
      entries(*members_)[found->second].second = std::move(member);
    }
  }

  // Ends the builder's use; nothing may be set afterwards.
  Value take() { return std::move(value_); }

 private:
  Value value_;
  Object* members_;
  std::unordered_map<std::string, std::size_t> index_;
};

// View form -------------------------------------------------------------------

void flatten_view_into(const Value& node, const std::string* prefix, int level, ObjectBuilder& out);

// A list stays one leaf of the flat map; only the maps directly in it are flattened, each with
// paths that start afresh. Within the depth limit, {"a": [{"b": {"c": 1}}]} becomes {"a": [{"b.c":
// 1}]}.
Value flatten_view_list(const Value& items, int level) {
  if (level >= kMaxViewDepth && !items.empty()) return deep_leaf(items);
  const int element_level = level + 1;
  Value result = Value::array();
  Array& elements = result.get_ref<Array&>();
  elements.reserve(items.size());
  for (const Value& item : items) {
    if (!item.is_object()) {
      elements.push_back(item);  // a list inside a list stays as it is
    } else if (element_level >= kMaxViewDepth && !item.empty()) {
      elements.push_back(deep_leaf(item));
    } else {
      ObjectBuilder flat;
      flatten_view_into(item, nullptr, element_level, flat);
      elements.push_back(flat.take());
    }
  }
  return result;
}

void flatten_view_into(const Value& node, const std::string* prefix, int level, ObjectBuilder& out) {
  const int child_level = level + 1;
  for (const auto& [key, value] : node.get_ref<const Object&>()) {
    std::string path = joined(prefix, key);
    if (value.is_object()) {
      // An empty map leaves no trace in the flat form, while an empty list is kept as a value.
      if (value.empty()) continue;
      if (child_level >= kMaxViewDepth) {
        out.set(std::move(path), deep_leaf(value));
      } else {
        flatten_view_into(value, &path, child_level, out);
      }
    } else if (value.is_array()) {
      out.set(std::move(path), flatten_view_list(value, child_level));
    } else {
      out.set(std::move(path), value);
    }
  }
}

// Splitting keys into nested maps ------------------------------------------------

std::vector<std::string_view> split_key(std::string_view key, std::string_view separator) {
  // Yields at least one segment and at most kMaxViewDepth; the last keeps any separators that
  // remain. If the limit were 3, "a.b.c.d" would split into "a", "b" and "c.d".
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (segments.size() + 1 < static_cast<std::size_t>(kMaxViewDepth)) {
    const std::size_t cut = key.find(separator, start);
    if (cut == std::string_view::npos) break;
    segments.push_back(key.substr(start, cut - start));
    start = cut + separator.size();
  }
  segments.push_back(key.substr(start));
  return segments;
}

// Positions of the members in numeric order when the keys are exactly 0 .. n-1
// in decimal.
std::optional<std::vector<std::size_t>> dense_order(const Object& members) {
  const std::size_t count = members.size();
  if (count == 0) return std::nullopt;
  constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::vector<std::size_t> order(count, kUnset);
  for (std::size_t position = 0; position < count; ++position) {
    const std::string& key = entries(members)[position].first;
    if (key.empty()) return std::nullopt;
    for (const char c : key) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // Leading zeros are ignored, so "0" and "00" both mean 0, and having both makes the map not
    // dense. The cap of 18 digits keeps the number within 64 bits.
    std::string_view digits = key;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 18) return std::nullopt;
    std::size_t index = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // With n members, n distinct indexes below n leave no gap, so these two tests prove that the
    // keys run from 0 to n-1. The keys "1", "0" give the order [1, 0].
    if (index >= count || order[index] != kUnset) return std::nullopt;
    order[index] = position;
  }
  return order;
}

// The list of a dense numeric map's members in numeric order; any other map
// unchanged.
Value lists_from_dense_map(Value map) {
  const auto order = dense_order(map.get_ref<const Object&>());
  if (!order) return map;
  Object& members = map.get_ref<Object&>();
  Value list = Value::array();
  Array& elements = list.get_ref<Array&>();
  elements.reserve(order->size());
  for (const std::size_t position : *order) elements.push_back(std::move(entries(members)[position].second));
  return list;
}

// Splits the keys of one flat map and nests their values (see the header on
// collisions) into a tree of its own nodes, which stay in place while it grows;
// a Value's members may be copied when their vector grows. Each node is also
// remembered by its joined path, so that sibling keys need no walk of their own.
class NestedBuilder {
 public:
  NestedBuilder(std::string_view separator, bool descend_into_values, bool strict)
      : separator_(separator), descend_into_values_(descend_into_values), strict_(strict) {}

  // The nested value; `dense_maps_to_lists` turns every dense numeric map made
  // here into a list (maps adopted from the input's values stay maps).
  Value build(Object flat, bool dense_maps_to_lists) {
    // The views point at keys inside flat, so the loop below moves values out but only copies
    // keys.
    std::unordered_map<std::string_view, std::size_t> plain_positions;
    for (std::size_t position = 0; position < flat.size(); ++position) {
      const std::string& key = entries(flat)[position].first;
      if (key.find(separator_) == std::string::npos) plain_positions.emplace(key, position);
    }
    for (std::size_t position = 0; position < flat.size(); ++position) {
      const std::string& key = entries(flat)[position].first;
      Value& value = entries(flat)[position].second;
      const std::size_t last_cut = key.rfind(separator_);
      if (last_cut == std::string::npos) {
        root_.put_leaf(key, std::move(value));
        continue;
      }
      Node* parent = nullptr;
      std::string_view last = std::string_view(key).substr(last_cut + separator_.size());
      // With a one-character separator the last cut is where splitting cuts.
      if (separator_.size() == 1) {
        // A cached parent means an earlier key with the same path already passed the checks below,
        // so the walk and the test for a later plain key can be skipped.
        const auto cached = parents_.find(key.substr(0, last_cut));
        if (cached != parents_.end()) parent = cached->second;
      }
      if (parent == nullptr) {
        const auto segments = split_key(key, separator_);
        last = segments.back();
        const auto plain = plain_positions.find(segments.front());
        // A plain key further on needs its name free: for {"a.b": 1, "a": 2}, nesting "a.b" now
        // would leave the root with two members called "a". The dotted key counts as a collision
        // instead.
        const bool first_is_later_plain_key = plain != plain_positions.end() && plain->second > position;
        if (!first_is_later_plain_key) parent = walk(segments);
      }
      // A path blocked by a value and a last segment already in use are both collisions. In {"a":
      // {"b": 1}, "a.b": 2} with descent allowed, "b" exists already, so "a.b" stays whole at the
      // root, or strict mode throws.
      if (parent == nullptr || parent->index.count(std::string(last)) != 0) {
        if (strict_) throw KeyCollisionError(key);
        root_.put_leaf(key, std::move(value));
      } else {
        parent->put_leaf(std::string(last), std::move(value));
      }
    }
    // The tree is moved out here, so one builder serves one build.
    return std::move(root_).to_value(dense_maps_to_lists);
  }

 private:
  struct Node {
    struct Member {
      std::string key;
      Value leaf;
      std::unique_ptr<Node> child;  // set for a nested map
    };
    std::vector<Member> members;
    std::unordered_map<std::string, std::size_t> index;
    bool made = true;  // false for a map value of the input that a path ran into

    void put_leaf(std::string key, Value value) {
      // Callers make sure the key is new; for a repeated key the index would keep the first
      // position while members gained a second entry.
      index.emplace(key, members.size());
      members.push_back({std::move(key), std::move(value), nullptr});
    }

    Node& put_child(std::string key, std::unique_ptr<Node> child) {
      index.emplace(key, members.size());
      members.push_back({std::move(key), Value(), std::move(child)});
      return *members.back().child;
    }

    // The members become leaves; a nested map among them is adopted in turn only when a path goes
    // through it.
    static std::unique_ptr<Node> adopted(Value map) {
      auto node = std::make_unique<Node>();
      node->made = false;
      for (auto& member : entries(map.get_ref<Object&>())) node->put_leaf(member.first, std::move(member.second));
      return node;
    }

    Value to_value(bool dense_maps_to_lists) && {
      Value result = Value::object();
      Object& out = result.get_ref<Object&>();
      out.reserve(members.size());
      for (Member& member : members) {
        out.emplace_back(std::move(member.key),
                         member.child ? std::move(*member.child).to_value(dense_maps_to_lists) : std::move(member.leaf));
      }
      // For ordered_unflatten_list with the separator ".", {"a.1": "y", "a.0": "x"} builds a node
      // with the keys "1" and "0", which turns into {"a": ["x", "y"]}.
      if (dense_maps_to_lists && made) return lists_from_dense_map(std::move(result));
      return result;
    }
  };

  // The node that is to hold the last segment, or nullptr when the path runs
  // into a value.
  Node* walk(const std::vector<std::string_view>& segments) {
    // Once a missing segment is created, all nodes after it are new too, so a walk that returns
    // nullptr has left no empty maps behind. At most it has adopted maps of the input, which
    // convert back unchanged.
    Node* node = &root_;
    std::string path;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      // The test is on i, not on the path, so that an empty first segment still gets its separator
      // and the text equals the key prefix that build looks up.
      if (i > 0) path.append(separator_);
      path.append(segments[i]);
      const auto cached = parents_.find(path);
      if (cached != parents_.end()) {
        node = cached->second;
        continue;
      }
      Node* child = nullptr;
      const std::string segment(segments[i]);
      const auto existing = node->index.find(segment);
      if (existing == node->index.end()) {
        child = &node->put_child(segment, std::make_unique<Node>());
      } else {
        Node::Member& member = node->members[existing->second];
        if (!member.child) {
          // A leaf that is a map, even an empty one, can be entered only with
          // descend_into_values_; any other leaf ends the path.
          if (!descend_into_values_ || !member.leaf.is_object()) return nullptr;
          member.child = Node::adopted(std::move(member.leaf));
        }
        child = member.child.get();
      }
      parents_.emplace(path, child);
      node = child;
    }
    return node;
  }

  std::string separator_;
  bool descend_into_values_;
  bool strict_;
  Node root_;
  std::unordered_map<std::string, Node*> parents_;
};

// Nested form ---------------------------------------------------------------------

bool has_dotted_key(const Value& map) {
  for (const auto& member : map.get_ref<const Object&>()) {
    if (member.first.find(kKeySeparator) != std::string::npos) return true;
  }
  return false;
}

Value unflatten_list(Value items, int level, bool strict);

Value unflatten_map(Value node, int level, bool strict) {
  if (level >= kMaxViewDepth && !node.empty()) return deep_leaf(node);
  // Without a dotted key the map is passed on as it is. Otherwise its keys are nested with descent
  // into map values and without list conversion, so numeric keys stay keys.
  Value result = has_dotted_key(node)
                     ? NestedBuilder(kKeySeparator, true, strict).build(std::move(node.get_ref<Object&>()), false)
                     : std::move(node);
  const int child_level = level + 1;
  for (auto& member : result.get_ref<Object&>()) {
    Value& value = member.second;
    if (value.is_object()) {
      // Values are visited after the split, so dotted keys inside the input's inner maps are
      // nested too.
      value = unflatten_map(std::move(value), child_level, strict);
    } else if (value.is_array()) {
      value = unflatten_list(std::move(value), child_level, strict);
    }
  }
  return result;
}

Value unflatten_list(Value items, int level, bool strict) {
  if (level >= kMaxViewDepth && !items.empty()) return deep_leaf(items);
  for (Value& item : items) {
    // Only maps directly in the list are handled; a list within a list stays as it is, as in
    // flatten_view_list.
    if (item.is_object()) item = unflatten_map(std::move(item), level + 1, strict);
  }
  return items;
}

// Complete form ---------------------------------------------------------------------

void flatten_complete_into(const Value& node, const std::string* prefix, int level, ObjectBuilder& out) {
  const int child_level = level + 1;
  const auto visit = [&](std::string path, const Value& value) {
    // Unlike the view form, an empty map is kept as a value here, and lists are taken apart:
    // within the depth limit, {"a": [1, {"b": 2}]} gives "a.0": 1 and "a.1.b": 2.
    if (!value.is_structured() || value.empty()) {
      out.set(std::move(path), value);
    } else if (child_level >= kMaxViewDepth) {
      out.set(std::move(path), deep_leaf(value));
    } else {
      flatten_complete_into(value, &path, child_level, out);
    }
  };
  if (node.is_object()) {
    for (const auto& [key, value] : node.get_ref<const Object&>()) visit(joined(prefix, key), value);
  } else {
    const Array& elements = node.get_ref<const Array&>();
    for (std::size_t index = 0; index < elements.size(); ++index) {
      visit(joined(prefix, std::to_string(index)), elements[index]);
    }
  }
}

}  // namespace

bool is_empty_container(const Value& value) { return value.is_structured() && value.empty(); }

// The result is a string value, so later passes treat it as a leaf and do not go into it.
Value deep_leaf(const Value& value) { return Value(json::dumps(value)); }

Value flatten_to_show(const Value& value) {
  if (!value.is_object()) return value;
  ObjectBuilder out;
  flatten_view_into(value, nullptr, 0, out);
  return out.take();
}

Value unflatten_to_show(const Value& value) {
  // A list at the top level is returned unchanged too, including any maps with dotted keys in it.
  if (!value.is_object()) return value;
  return unflatten_map(value, 0, false);
}

Value unflatten_to_show_strict(const Value& value) {
  if (!value.is_object()) return value;
  return unflatten_map(value, 0, true);
}

Value ordered_unflatten_list(const Value& flat, std::string_view separator) {
  if (!flat.is_object()) throw std::invalid_argument("ordered_unflatten_list takes a map of dotted keys");
  if (separator.empty()) throw std::invalid_argument("The key separator must not be empty");
  if (flat.empty()) return Value::object();
  // The const reference makes build work on a copy, so the caller's map is untouched while values
  // are moved out. Map values of the input are not entered, and a colliding key stays whole rather
  // than throwing.
  return NestedBuilder(separator, false, false).build(flat.get_ref<const Object&>(), true);
}

Value flatten_complete_to_show(const Value& view) {
  if (view.is_null()) return Value::object();
  if (!view.is_structured()) {
    // A bare value is filed under "value" so that the result is always a map.
    Value wrapped = Value::object();
    wrapped["value"] = view;
    return wrapped;
  }
  ObjectBuilder out;
  if (view.is_object()) {
    // Nesting first makes the segments of dotted keys count as levels towards the depth limit, as
    // they do for maps that arrive nested.
    flatten_complete_into(unflatten_to_show(view), nullptr, 0, out);
  } else {
    flatten_complete_into(view, nullptr, 0, out);
  }
  return out.take();
}

}  // namespace tarnel::payload

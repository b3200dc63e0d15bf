/*
 * Flattening walks a JSON tree depth first and moves each leaf out under its dotted path, so
 * {"a":[1,{"b":2}]} gives "a.0" = 1 and "a.1.b" = 2. Rebuilding goes the other way in two stages:
 * it grows a tree of nodes from the split keys, then converts that tree recursively and decides
 * for each node whether it is a list or an object. Dots are not escaped, so a key that itself
 * contains "." comes back as nested levels.
 */
#include "storage/flat_payload.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarnel::storage::flat_payload {

namespace {

// An empty object or list counts as a leaf, so below the root it keeps an entry of its own instead
// of vanishing.
bool is_branch(const json::Value& value) { return (value.is_object() || value.is_array()) && !value.empty(); }

// `prefix` is the joined path of `value`; at the root there is none (an empty key
// below the root still adds its own, empty, segment).
void flatten_into(json::Value& value, const std::string* prefix, std::vector<Entry>& out) {
  // With {"": {"b": 1}} the inner call has a prefix that is empty but not null, so the path is
  // ".b", which splits back into "" and "b".
  const auto visit = [&](const std::string& segment, json::Value& child) {
    std::string path = prefix == nullptr ? segment : *prefix + "." + segment;
    if (is_branch(child)) {
      flatten_into(child, &path, out);
    } else {
      out.push_back({std::move(path), std::move(child)});
    }
  };
  if (value.is_object()) {
    for (auto& [key, child] : value.items()) visit(key, child);
  } else {
    std::size_t position = 0;
    for (auto& child : value) visit(std::to_string(position++), child);
  }
}

// The vector keeps siblings in order of first appearance, and the map finds a segment's place in
// it; the two must grow together.
struct Node {
  bool is_leaf = false;
  json::Value leaf;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> children;
  std::unordered_map<std::string, std::size_t> index;

  Node* child(const std::string& segment) {
    const auto it = index.find(segment);
    return it == index.end() ? nullptr : children[it->second].second.get();
  }
  // The caller must have found the segment absent: a second add would append a child that the
  // index does not point to.
  Node* add_child(const std::string& segment) {
    index.emplace(segment, children.size());
    children.emplace_back(segment, std::make_unique<Node>());
    return children.back().second.get();
  }
};

// The result has at least one segment, which rebuild needs for back(): an empty key gives one
// empty segment, and "a..b" gives "a", "" and "b".
std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      segments.emplace_back(key.substr(start));
      return segments;
    }
    segments.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// The position a dense numeric key stands for, or -1 when it is not decimal digits
// naming a position below `count`.
long long numeric_position(const std::string& key, std::size_t count) {
  if (key.empty()) return -1;
  long long value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    // Checked after each digit, so a long run of digits stops here before the value can overflow.
    if (value >= static_cast<long long>(count)) return -1;
  }
  return value;
}

// Leaves are moved out, so a tree can be converted only once. A root without children is not dense
// and becomes an empty object.
json::Value to_value(Node& node) {
  if (node.is_leaf) return std::move(node.leaf);
  const std::size_t count = node.children.size();
  std::vector<Node*> by_position(count, nullptr);
  bool dense = count > 0;
  for (const auto& [key, child] : node.children) {
    const long long position = numeric_position(key, count);
    // With as many slots as children, distinct positions below the count must fill every slot, so
    // gaps need no check of their own. Keys "0" and "2" fail because 2 is not below 2.
    if (position < 0 || by_position[static_cast<std::size_t>(position)] != nullptr) {
      dense = false;
      break;
    }
    by_position[static_cast<std::size_t>(position)] = child.get();
  }
  if (dense) {
    json::Value list = json::Value::array();
    // Goes by position, not by order of arrival: entries "1" then "0" still give the list in
    // numeric order.
    for (Node* child : by_position) list.push_back(to_value(*child));
    return list;
  }
  json::Value object = json::Value::object();
  for (auto& [key, child] : node.children) object[key] = to_value(*child);
  return object;
}

}  // namespace

std::vector<Entry> flatten(json::Value&& value) {
  std::vector<Entry> out;
  if (is_branch(value)) flatten_into(value, nullptr, out);
  return out;
}

// On a refusal the values of earlier entries have already been moved away, so the caller cannot
// fall back on `entries`.
std::optional<json::Value> rebuild(std::vector<Entry>&& entries) {
  Node root;
  for (Entry& entry : entries) {
    const std::vector<std::string> segments = split_key(entry.key);
    // Also bounds the recursion of to_value, which goes one level deeper per segment.
    if (segments.size() > static_cast<std::size_t>(kMaxDepth)) return std::nullopt;
    Node* current = &root;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      Node* next = current->child(segments[i]);
      if (next == nullptr) {
        next = current->add_child(segments[i]);
      } else if (next->is_leaf) {
        return std::nullopt;  // runs through another entry's value
      }
      current = next;
    }
    // Catches a repeated key as well as "a" arriving after "a.b"; the opposite order is refused in
    // the loop above.
    if (current->child(segments.back()) != nullptr) return std::nullopt;  // the path is taken
    Node* leaf = current->add_child(segments.back());
    leaf->is_leaf = true;
    leaf->leaf = std::move(entry.value);
  }
  return to_value(root);
}

}  // namespace tarnel::storage::flat_payload

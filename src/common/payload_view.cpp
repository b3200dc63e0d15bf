/*
 * Builds the reduced view of a recorded payload and writes it beside the raw data. The api type
 * selects the route: traced calls take their view from the tool input or output, and other calls
 * go through filter_dict, for some output types after certain top-level members are dropped. Both
 * routes use the same test for hidden members. The raw value is only read, so the envelope holds
 * it in full.
 */
#include "common/payload_view.hpp"

#include "common/dotted_keys.hpp"
#include "common/key_exclusion.hpp"

namespace tarnel::payload {

namespace {

using Object = Value::object_t;

bool hidden(const std::string& key, const Value& value) { return is_empty_container(value) || should_exclude_key(key); }

// Copies the top level of raw without the members that drop selects; nested maps are not searched.
// raw must be a map, as get_ref throws otherwise, so callers check first. Appending does no search
// for duplicates, which holds because the keys of one map are already distinct.
Value without_members(const Value& raw, bool (*drop)(const std::string& key)) {
  Value kept = Value::object();
  Object& members = kept.get_ref<Object&>();
  for (const auto& member : raw.get_ref<const Object&>()) {
    if (!drop(member.first)) members.emplace_back(member.first, member.second);
  }
  return kept;
}

// Traced-call views ---------------------------------------------------------------

// Drops, in maps at every depth, the members with an excluded own key or an
// empty list or map as value; lists keep every element.
Value pruned(const Value& value, int level) {
  if (!value.is_structured()) return value;
  // Bounds the recursion: a container at the depth limit that still has content is handed to
  // deep_leaf instead of being walked.
  if (level >= kMaxViewDepth && !value.empty()) return deep_leaf(value);
  if (value.is_array()) {
    Value elements = Value::array();
    for (const Value& element : value) elements.push_back(pruned(element, level + 1));
    return elements;
  }
  Value kept = Value::object();
  Object& members = kept.get_ref<Object&>();
  for (const auto& [key, member] : value.get_ref<const Object&>()) {
    // The test sees the member before it is pruned, so {"a": {"b": []}} becomes {"a": {}} here.
    if (!hidden(key, member)) members.emplace_back(key, pruned(member, level + 1));
  }
  return kept;
}

Value trace_value_view(const Value& value) {
  Value view = flatten_to_show(pruned(value, 0));
  if (!view.is_object()) return view;
  Value kept = Value::object();
  Object& members = kept.get_ref<Object&>();
  for (auto& [key, member] : view.get_ref<Object&>()) {
    // Tests the top-level members again, since pruning can empty a member that had passed the
    // first test.
    if (!hidden(key, member)) members.emplace_back(key, std::move(member));
  }
  return kept;
}

const Value& member_or_null(const Value& raw, const char* name) {
  // Static, because the function returns a reference that must outlive the call. Otherwise the
  // result points into raw and lasts only as long as raw does.
  static const Value null_value;
  if (!raw.is_object()) return null_value;
  const auto found = raw.find(name);
  return found == raw.end() ? null_value : *found;
}

}  // namespace

Value filter_dict(const Value& raw) {
  Value complete = flatten_complete_to_show(raw);
  Value kept = Value::object();
  Object& members = kept.get_ref<Object&>();
  for (auto& [key, value] : complete.get_ref<Object&>()) {
    // Filtering comes before the rebuild, so lists and maps are formed from the remaining keys
    // only.
    if (!hidden(key, value)) members.emplace_back(key, std::move(value));
  }
  return flatten_to_show(ordered_unflatten_list(kept));
}

Value build_tarnel_trace_input_to_show(const Value& raw) {
  const Value& tool_input = member_or_null(raw, "tool_input");
  Value view = Value::object();
  if (!tool_input.is_object()) {
    view["tool_input"] = trace_value_view(tool_input);
    return view;
  }
  Object& members = view.get_ref<Object&>();
  for (const auto& [key, value] : tool_input.get_ref<const Object&>()) {
    // Each argument gets its own view, so argument names stay the top-level keys of the result.
    if (!hidden(key, value)) members.emplace_back(key, trace_value_view(value));
  }
  return view;
}

Value build_tarnel_trace_output_to_show(const Value& raw) {
  const Value& status = member_or_null(raw, "status");
  // A failed call shows only these three members, copied unfiltered, and any "tool_output" is left
  // out. A string status implies that raw is a map, so the lookups below are valid.
  if (status.is_string() && status.get_ref<const std::string&>() == "error") {
    Value view = Value::object();
    for (const char* name : {"status", "error_type", "error_message"}) {
      if (raw.contains(name)) view[name] = raw.at(name);
    }
    return view;
  }
  Value view = trace_value_view(member_or_null(raw, "tool_output"));
  // A map is the view itself; any other result is wrapped, so this function returns a map in each
  // case.
  if (view.is_object()) return view;
  Value wrapped = Value::object();
  wrapped["tool_output"] = std::move(view);
  return wrapped;
}

Value build_input_to_show(const Value& raw, std::string_view api_type) {
  if (api_type == kTraceApiType) return build_tarnel_trace_input_to_show(raw);
  return filter_dict(raw);
}

Value build_output_to_show(const Value& raw, std::string_view api_type) {
  if (api_type == kTraceApiType) return build_tarnel_trace_output_to_show(raw);
  if (raw.is_object() && api_type == kClaudeCodeMessagesApiType) {
    return filter_dict(without_members(raw, [](const std::string& key) { return key.starts_with('_'); }));
  }
  if (raw.is_object() && api_type == kWebsocketTurnApiType) {
    return filter_dict(without_members(raw, [](const std::string& key) { return key == "model"; }));
  }
  return filter_dict(raw);
}

std::string envelope_json(const Value& raw, const Value& to_show) {
  // The default form of {"raw": raw, "to_show": to_show}, without copying raw.
  return "{\"raw\": " + json::dumps(raw) + ", \"to_show\": " + json::dumps(to_show) + "}";
}

std::string input_envelope_json(const Value& raw, std::string_view api_type) {
  return envelope_json(raw, build_input_to_show(raw, api_type));
}

std::string output_envelope_json(const Value& raw, std::string_view api_type) {
  return envelope_json(raw, build_output_to_show(raw, api_type));
}

}  // namespace tarnel::payload

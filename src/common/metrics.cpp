/*
 * Checks JSON metric payloads and run-table filters, turns them into typed values and writes them
 * back as JSON. The read_ functions append problems to an issue list shared with their caller and
 * return a value only when they added none, so one pass can report several problems. The parse_
 * functions start that list at an empty root location and throw it as one ValidationError if it is
 * not empty. Rules about content, such as a non-empty map or ordered bounds, are tested only once
 * the types have passed. Numbers go through read_number, which keeps integers and reals apart.
 */
#include "common/metrics.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace tarnel::metrics {
namespace {

using validation::child_loc;
using validation::Issue;

constexpr std::string_view kEmptyMetrics = "log() requires at least one metric.";
constexpr std::string_view kEmptyBoolFilter = "Boolean metric filters must specify at least one value.";
constexpr std::string_view kNoBounds = "Numeric metric filters must specify min or max.";
constexpr std::string_view kBoundsOrder = "Metric filter min cannot be greater than max.";
constexpr std::string_view kValueType = "Input should be a boolean, an integer or a finite number";
constexpr std::string_view kBoundType = "Input should be an integer, a finite number or null";
constexpr std::string_view kNotFinite = "Input should be a finite number";
constexpr std::string_view kIntRange =
    "Input should be an integer between -9223372036854775808 and 9223372036854775807";

Issue make_issue(json::Value loc, std::string_view msg, std::string_view type) {
  return Issue{std::move(loc), std::string(msg), std::string(type)};
}

Issue dict_type(const json::Value& loc) { return make_issue(loc, "Input should be a valid dictionary", "dict_type"); }

// The recording client's name of the type of a JSON value that is no metric value.
std::string_view python_type_name(const json::Value& value) {
  if (value.is_string()) return "str";
  if (value.is_null()) return "NoneType";
  if (value.is_array()) return "list";
  if (value.is_object()) return "dict";
  return "bytes";
}

// An integer or a real of a JSON value, or the issue that refuses it. Booleans and
// every other type are left to the caller.
std::variant<MetricBound, Issue> read_number(const json::Value& value, const json::Value& loc) {
  if (value.is_number_float()) {
    const double real = value.get<double>();
    // The tolerant parser can deliver NaN and infinities as reals, so being a JSON real is not
    // enough. Later comparisons rely on this refusal.
    if (!std::isfinite(real)) return make_issue(loc, kNotFinite, "finite_number");
    return MetricBound{real};
  }
  if (value.is_number_unsigned()) {
    const auto whole = value.get<std::uint64_t>();
    // The range is tested while the value is still unsigned, since the cast below would turn a
    // larger one negative: 9223372036854775807 passes and 9223372036854775808 is refused.
    if (whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return make_issue(loc, kIntRange, "int_range");
    }
    return MetricBound{static_cast<std::int64_t>(whole)};
  }
  if (value.is_number_integer()) return MetricBound{value.get<std::int64_t>()};
  return make_issue(loc, kIntRange, "int_range");  // a big integer
}

// Big integers count as numbers here so that they reach read_number and are reported as out of
// range, not as having the wrong type.
bool is_number(const json::Value& value) { return value.is_number() || json::is_big_integer(value); }

// Gives one issue for each member whose name is not in `allowed`, placed at that member's own
// location. Missing members are not noticed here; the callers check for those.
std::vector<Issue> extra_members(const json::Value& object, std::initializer_list<std::string_view> allowed,
                                 const json::Value& loc) {
  std::vector<Issue> issues;
  for (const auto& [name, unused] : object.items()) {
    bool known = false;
    for (auto field : allowed) known = known || name == field;
    if (!known) {
      issues.push_back(make_issue(child_loc(loc, name), "Extra inputs are not permitted", "extra_forbidden"));
    }
  }
  return issues;
}

void append(std::vector<Issue>& to, std::vector<Issue> more) {
  for (auto& issue : more) to.push_back(std::move(issue));
}

json::Value to_json(const MetricBound& bound) {
  // The generic lambda receives the stored alternative itself, so an integer bound is written as a
  // JSON integer and a real as a real.
  return std::visit([](auto number) { return json::Value(number); }, bound);
}

std::optional<BoolMetricFilter> read_bool_filter(const json::Value& data, const json::Value& loc,
                                                 std::vector<Issue>& issues) {
  // The list may already hold problems of other filters, so success is judged by whether it grew
  // during this call and not by whether it is empty.
  const std::size_t before = issues.size();
  BoolMetricFilter filter;
  const auto values = data.find("values");
  const json::Value values_loc = child_loc(loc, "values");
  if (values == data.end()) {
    issues.push_back(make_issue(values_loc, "Field required", "missing"));
  } else if (!values->is_array()) {
    issues.push_back(make_issue(values_loc, "Input should be a valid list", "list_type"));
  } else {
    // The loop goes on after a bad item, so [true, 1, "x"] yields two issues, at indexes 1 and 2.
    // The incomplete filter is dropped below.
    for (std::size_t index = 0; index < values->size(); ++index) {
      const json::Value& item = (*values)[index];
      if (item.is_boolean()) {
        filter.values.push_back(item.get<bool>());
      } else {
        issues.push_back(make_issue(child_loc(values_loc, index), "Input should be a valid boolean", "bool_type"));
      }
    }
  }
  append(issues, extra_members(data, {"kind", "values"}, loc));
  if (issues.size() > before) return std::nullopt;
  // Tested only after the type checks: a missing list or a list of wrong items also leaves
  // `values` empty and would otherwise be reported twice.
  if (filter.values.empty()) {
    issues.push_back(make_issue(loc, kEmptyBoolFilter, "value_error"));
    return std::nullopt;
  }
  return filter;
}

// Reads both bounds on their own, then checks them as a pair. `kind` is only stored: it does not
// limit the bounds, so an "int" filter may hold a real bound and a "float" filter an integer one.
std::optional<NumberMetricFilter> read_number_filter(MetricKind kind, const json::Value& data,
                                                     const json::Value& loc, std::vector<Issue>& issues) {
  const std::size_t before = issues.size();
  NumberMetricFilter filter{kind, std::nullopt, std::nullopt};
  // Each name is paired with a pointer to the field it fills, so both bounds share one body and an
  // issue with "min" does not stop "max" from being checked.
  for (auto [name, bound] : {std::pair{"min", &filter.min}, std::pair{"max", &filter.max}}) {
    const auto found = data.find(name);
    // An explicit null means the same as a missing bound. to_json writes null for a missing bound,
    // so its output can be read back.
    if (found == data.end() || found->is_null()) continue;
    const json::Value bound_loc = child_loc(loc, name);
    if (!is_number(*found)) {
      issues.push_back(make_issue(bound_loc, kBoundType, "number_type"));
      continue;
    }
    auto number = read_number(*found, bound_loc);
    if (auto* issue = std::get_if<Issue>(&number)) {
      issues.push_back(std::move(*issue));
    } else {
      *bound = std::get<MetricBound>(number);
    }
  }
  append(issues, extra_members(data, {"kind", "min", "max"}, loc));
  if (issues.size() > before) return std::nullopt;
  if (!filter.min && !filter.max) {
    issues.push_back(make_issue(loc, kNoBounds, "value_error"));
    return std::nullopt;
  }
  // Equal bounds are accepted and select a single value. The exact comparison matters when one
  // bound is an integer and the other a real, because converting a large integer to double could
  // hide a wrong order.
  if (filter.min && filter.max && compare_bounds(*filter.min, *filter.max) > 0) {
    issues.push_back(make_issue(loc, kBoundsOrder, "value_error"));
    return std::nullopt;
  }
  return filter;
}

// Sign of (whole - real) for a finite real, without losing precision to a conversion.
int compare_whole_to_real(std::int64_t whole, double real) {
  // 2^63 is exactly representable as a double, while the largest int64 is not and would round up
  // to it. -2^63 is itself a valid int64, so the lower test is strict and the upper one is not.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (real >= kTwoTo63) return -1;
  if (real < -kTwoTo63) return 1;
  const double truncated = std::trunc(real);
  // The two range tests above make this cast defined. NaN would slip past both of them, which is
  // why callers must pass a finite real.
  const auto truncated_whole = static_cast<std::int64_t>(truncated);
  // Different whole parts settle the order; otherwise the fraction decides. For 3 and 3.5 the
  // fraction is 0.5 and the result -1; for -3 and -3.5 it is -0.5 and the result 1.
  if (whole != truncated_whole) return whole < truncated_whole ? -1 : 1;
  const double fraction = real - truncated;
  return fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
}

}  // namespace

std::string_view kind_name(MetricKind kind) {
  switch (kind) {
    case MetricKind::Bool:
      return "bool";
    case MetricKind::Int:
      return "int";
    case MetricKind::Float:
      return "float";
  }
  return "float";
}

// MetricValue's alternatives and MetricKind's enumerators must be reordered together, or this cast
// returns the wrong kind without any compile error.
MetricKind get_metric_kind(const MetricValue& value) {
  return static_cast<MetricKind>(value.index());  // the variant's order is the enum's
}

// Looks at the type only: an integer too large for 64 bits is still Int and NaN is still Float,
// although read_metric_map refuses both.
MetricKind get_metric_kind(const json::Value& value) {
  if (value.is_boolean()) return MetricKind::Bool;
  if (value.is_number_float()) return MetricKind::Float;
  if (is_number(value)) return MetricKind::Int;
  throw UnsupportedMetricValueType("Unsupported metric value type: " + std::string(python_type_name(value)));
}

bool is_valid_metric_key(std::string_view key) {
  // The emptiness test must come before key[0] is read. Size is counted in bytes, which equals
  // characters for any key that passes, since only ASCII is accepted below.
  if (key.empty() || key.size() > 32) return false;
  if (key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

json::Value to_json(const MetricValue& value) {
  return std::visit([](auto v) { return json::Value(v); }, value);
}

json::Value to_json(const MetricMap& metrics) {
  json::Value out = json::Value::object();
  // The map is a vector and could hold a key twice; in the JSON object the later value would then
  // replace the earlier one.
  for (const auto& [key, value] : metrics) out[key] = to_json(value);
  return out;
}

// Checks value types only. An empty object comes back as an empty map without an issue, and keys
// are not judged; callers apply metric_map_rule_failure for both.
std::optional<MetricMap> read_metric_map(const json::Value& value, const json::Value& loc,
                                         std::vector<Issue>& issues) {
  if (!value.is_object()) {
    issues.push_back(dict_type(loc));
    return std::nullopt;
  }
  const std::size_t before = issues.size();
  MetricMap metrics;
  for (const auto& [key, item] : value.items()) {
    const json::Value item_loc = child_loc(loc, key);
    if (item.is_boolean()) {
      metrics.emplace_back(key, item.get<bool>());
    } else if (is_number(item)) {
      auto number = read_number(item, item_loc);
      if (auto* issue = std::get_if<Issue>(&number)) {
        issues.push_back(std::move(*issue));
      } else {
        // Moves the number from the two-way variant to the three-way one under its own type, so 1
        // stays an integer and 1.0 a real.
        std::visit([&](auto n) { metrics.emplace_back(key, MetricValue{n}); }, std::get<MetricBound>(number));
      }
    } else {
      issues.push_back(make_issue(item_loc, kValueType, "metric_value_type"));
    }
  }
  if (issues.size() > before) return std::nullopt;
  return metrics;
}

std::optional<std::string> metric_map_rule_failure(const MetricMap& metrics) {
  if (metrics.empty()) return std::string(kEmptyMetrics);
  for (const auto& [key, unused] : metrics) {
    if (!is_valid_metric_key(key)) {
      return "Invalid metric key '" + key +
             "'. Metric keys must be lower_snake_case and at most 32 characters.";
    }
  }
  return std::nullopt;
}

MetricsPayload parse_metrics_payload(const json::Value& data) {
  const json::Value root = json::Value::array();
  if (!data.is_object()) throw validation::ValidationError({dict_type(root)});
  std::vector<Issue> issues;
  std::optional<MetricMap> metrics;
  if (const auto found = data.find("metrics"); found != data.end()) {
    metrics = read_metric_map(*found, child_loc(root, "metrics"), issues);
  } else {
    issues.push_back(make_issue(child_loc(root, "metrics"), "Field required", "missing"));
  }
  // Runs even when the map failed, so a wrong value and an unknown member are reported together.
  append(issues, extra_members(data, {"metrics"}, root));
  if (!issues.empty()) throw validation::ValidationError(std::move(issues));
  // Dereferencing is valid here because a missing or refused map has added an issue and thrown
  // above.
  if (auto failure = metric_map_rule_failure(*metrics)) {
    throw validation::ValidationError({make_issue(root, *failure, "value_error")});
  }
  return MetricsPayload{std::move(*metrics)};
}

json::Value to_json(const MetricsPayload& payload) {
  json::Value out = json::Value::object();
  out["metrics"] = to_json(payload.metrics);
  return out;
}

// Picks the reader by "kind" and passes on its result. Every path that returns nullopt has added
// at least one issue, which parse_metric_filter relies on when it dereferences the result.
std::optional<MetricFilter> read_metric_filter(const json::Value& data, const json::Value& loc,
                                               std::vector<Issue>& issues) {
  if (!data.is_object()) {
    issues.push_back(dict_type(loc));
    return std::nullopt;
  }
  const auto kind = data.find("kind");
  if (kind == data.end()) {
    issues.push_back(make_issue(loc, "Unable to extract tag using discriminator 'kind'", "union_tag_not_found"));
    return std::nullopt;
  }
  // A kind that is not a text becomes an empty tag. That matches no branch, so 5 or null gets the
  // same issue as an unknown name.
  const std::string tag = kind->is_string() ? kind->get<std::string>() : std::string();
  if (tag == "bool") {
    if (auto filter = read_bool_filter(data, loc, issues)) return MetricFilter{std::move(*filter)};
    return std::nullopt;
  }
  if (tag == "int" || tag == "float") {
    const MetricKind number_kind = tag == "int" ? MetricKind::Int : MetricKind::Float;
    if (auto filter = read_number_filter(number_kind, data, loc, issues)) return MetricFilter{*filter};
    return std::nullopt;
  }
  // A wrong tag is located at the "kind" member, whereas a missing one is located at the filter
  // itself, as there is no member to point to.
  issues.push_back(make_issue(child_loc(loc, "kind"),
                              "Input tag does not match any of the expected tags: 'bool', 'int', 'float'",
                              "union_tag_invalid"));
  return std::nullopt;
}

MetricFilter parse_metric_filter(const json::Value& data) {
  std::vector<Issue> issues;
  auto filter = read_metric_filter(data, json::Value::array(), issues);
  if (!issues.empty()) throw validation::ValidationError(std::move(issues));
  return std::move(*filter);
}

std::vector<std::pair<std::string, MetricFilter>> parse_metric_filters(const json::Value& data) {
  const json::Value root = json::Value::array();
  if (!data.is_object()) throw validation::ValidationError({dict_type(root)});
  std::vector<Issue> issues;
  std::vector<std::pair<std::string, MetricFilter>> filters;
  for (const auto& [key, item] : data.items()) {
    // A failing filter is left out and the loop continues, so the issues of later keys are
    // collected too. An empty object gives an empty list and no error.
    if (auto filter = read_metric_filter(item, child_loc(root, key), issues)) {
      filters.emplace_back(key, std::move(*filter));
    }
  }
  if (!issues.empty()) throw validation::ValidationError(std::move(issues));
  return filters;
}

json::Value to_json(const MetricFilter& filter) {
  json::Value out = json::Value::object();
  if (const auto* flags = std::get_if<BoolMetricFilter>(&filter)) {
    out["kind"] = "bool";
    out["values"] = json::Value::array();
    for (bool value : flags->values) out["values"].push_back(value);
    return out;
  }
  const auto& range = std::get<NumberMetricFilter>(filter);
  out["kind"] = std::string(kind_name(range.kind));
  out["min"] = range.min ? to_json(*range.min) : json::Value();
  out["max"] = range.max ? to_json(*range.max) : json::Value();
  return out;
}

int compare_bounds(const MetricBound& a, const MetricBound& b) {
  if (a.index() == b.index()) {
    return std::visit(
        [&](auto left) {
          // Both sides hold the same alternative here, so std::get with the type of the left one
          // cannot throw.
          const auto right = std::get<decltype(left)>(b);
          return left < right ? -1 : right < left ? 1 : 0;
        },
        a);
  }
  if (const auto* whole = std::get_if<std::int64_t>(&a)) return compare_whole_to_real(*whole, std::get<double>(b));
  // The helper takes the integer first, so the sign is turned round: for 2.5 against 2 it returns
  // -1 and the result is 1.
  return -compare_whole_to_real(std::get<std::int64_t>(b), std::get<double>(a));
}

}  // namespace tarnel::metrics

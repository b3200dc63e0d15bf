#pragma once
// Custom run metrics: the key rule, the three value kinds, the metrics payload and
// the run-table metric filters. The recording client validates the same shapes with
// the same messages; both are pinned by tests/fixtures/metrics_cases.json.
//
// Values are strict JSON types: a boolean is never an integer, a text is never a
// number, reals must be finite (NaN and the infinities that the tolerant parser
// keeps are refused), and integers must fit in 64 signed bits (what the store keeps;
// larger integers are refused, never turned into reals).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_text.hpp"
#include "common/validation_error.hpp"

namespace tarnel::metrics {

enum class MetricKind { Bool, Int, Float };

// "bool", "int" or "float".
std::string_view kind_name(MetricKind kind);

using MetricValue = std::variant<bool, std::int64_t, double>;
// Metric key to value, in the order given.
using MetricMap = std::vector<std::pair<std::string, MetricValue>>;
// A number filter bound: integer or finite real.
using MetricBound = std::variant<std::int64_t, double>;

struct UnsupportedMetricValueType : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

MetricKind get_metric_kind(const MetricValue& value);
// The kind of a JSON value by its type alone (any integer is "int", any real
// "float"). Throws UnsupportedMetricValueType "Unsupported metric value type: "
// followed by the name the recording client's language gives that type ("str",
// "NoneType", "list", "dict").
MetricKind get_metric_kind(const json::Value& value);

// 1 to 32 characters: a lower-case ASCII letter, then lower-case ASCII letters,
// digits or "_". Nothing else, no trailing newline.
bool is_valid_metric_key(std::string_view key);

json::Value to_json(const MetricValue& value);
json::Value to_json(const MetricMap& metrics);

struct MetricsPayload {
  MetricMap metrics;
};

// The payload {"metrics": {...}} with no other member. Throws
// validation::ValidationError listing each problem: first the types (and extra
// members); only when those pass, the empty map, then the first key (in map order)
// that breaks the key rule.
MetricsPayload parse_metrics_payload(const json::Value& data);
json::Value to_json(const MetricsPayload& payload);

// The type checks of a metric map at `loc`, for request records that carry a metric
// map beside their own members. Problems are appended to `issues`; the map comes
// back only when it had none.
std::optional<MetricMap> read_metric_map(const json::Value& value, const json::Value& loc,
                                         std::vector<validation::Issue>& issues);
// The message of the first broken rule of a well-typed map: empty, then keys in order.
std::optional<std::string> metric_map_rule_failure(const MetricMap& metrics);

struct BoolMetricFilter {
  std::vector<bool> values;  // never empty
};

struct NumberMetricFilter {
  MetricKind kind = MetricKind::Int;  // Int or Float
  std::optional<MetricBound> min;     // at least one bound; min <= max when both
  std::optional<MetricBound> max;
};

using MetricFilter = std::variant<BoolMetricFilter, NumberMetricFilter>;

// One filter told apart by its "kind". Throws validation::ValidationError.
MetricFilter parse_metric_filter(const json::Value& data);
// The run table's filter request, metric key to filter (the key rule does not apply
// to these keys). Every failing filter is listed, its location starting with its key.
std::vector<std::pair<std::string, MetricFilter>> parse_metric_filters(const json::Value& data);
std::optional<MetricFilter> read_metric_filter(const json::Value& data, const json::Value& loc,
                                               std::vector<validation::Issue>& issues);

// {"kind": "bool", "values": [...]} or {"kind", "min", "max"} with null for a missing bound.
json::Value to_json(const MetricFilter& filter);

// Exact three-way comparison of two bounds, also across integer and real
// (9007199254740993 is greater than 9007199254740992.0).
int compare_bounds(const MetricBound& a, const MetricBound& b);

}  // namespace tarnel::metrics

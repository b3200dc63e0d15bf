/*
 * Tests the parsing of metric payloads and filters, mostly from tables in metrics_cases.json.
 * check_table runs each case through a small adapter that parses the input and turns the result
 * back into JSON, then compares either that value or the reported issues and message. The
 * remaining tests cover metric kinds and the ordering of integer and real bounds.
 */
#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support/fixtures.hpp"

namespace tarnel::metrics {
namespace {

using Parse = std::function<json::Value(const json::Value&)>;

const json::Value& cases() {
  static const json::Value table = testing::load_fixture("metrics_cases.json");
  return table;
}

// Each case of a table either parses to the expected normalized value (compared as
// Python-form text, so true, 1 and 1.0 stay apart) or fails with exactly the listed
// issues and message.
void check_table(const char* table, const Parse& parse) {
  // An empty table would otherwise pass without testing anything.
  ASSERT_FALSE(cases()[table].empty());
  for (const auto& item : cases()[table]) {
    const std::string name = item["name"].get<std::string>();
    if (item.contains("valid")) {
      EXPECT_EQ(json::dumps(parse(item["input"])), json::dumps(item["valid"])) << name;
      continue;
    }
    try {
      parse(item["input"]);
      ADD_FAILURE() << name << ": accepted";
    } catch (const validation::ValidationError& error) {
      // Only ValidationError is caught; any other exception leaves the function and fails the
      // test.
      EXPECT_EQ(json::dumps(validation::to_json(error.issues())), json::dumps(item["errors"])) << name;
      EXPECT_EQ(std::string(error.what()), item["message"].get<std::string>()) << name;
    }
  }
}

TEST(Metrics, MetricKindOfEachJsonType) {
  for (const auto& item : cases()["metric_kind"]) {
    const std::string value_text = json::dumps(item["value"]);
    if (item.contains("kind")) {
      EXPECT_EQ(kind_name(get_metric_kind(item["value"])), item["kind"].get<std::string>()) << value_text;
    } else {
      try {
        get_metric_kind(item["value"]);
        ADD_FAILURE() << value_text << ": accepted";
      } catch (const UnsupportedMetricValueType& error) {
        EXPECT_EQ(std::string(error.what()), item["error"].get<std::string>());
      }
    }
  }
}

TEST(Metrics, PayloadTable) {
  check_table("metrics_payload", [](const json::Value& input) { return to_json(parse_metrics_payload(input)); });
}

TEST(Metrics, FilterTable) {
  check_table("metric_filter", [](const json::Value& input) { return to_json(parse_metric_filter(input)); });
}

TEST(Metrics, FilterRequestTable) {
  // This parser returns pairs of key and filter, so the adapter gathers them into one object that
  // check_table can compare.
  check_table("metric_filters", [](const json::Value& input) {
    json::Value out = json::Value::object();
    for (const auto& [key, filter] : parse_metric_filters(input)) out[key] = to_json(filter);
    return out;
  });
}

TEST(Metrics, ParsedValuesKeepTheirKind) {
  // 1 and 1.0 are equal as numbers, yet must come out as Int and Float.
  const auto payload = parse_metrics_payload(json::parse_tolerant(R"({"metrics": {"a": true, "b": 1, "c": 1.0}})"));
  ASSERT_EQ(payload.metrics.size(), 3u);
  EXPECT_EQ(get_metric_kind(payload.metrics[0].second), MetricKind::Bool);
  EXPECT_EQ(get_metric_kind(payload.metrics[1].second), MetricKind::Int);
  EXPECT_EQ(get_metric_kind(payload.metrics[2].second), MetricKind::Float);
}

TEST(Metrics, BoundsCompareExactlyAcrossIntegerAndReal) {
  // 2^53 + 1 has no exact double. Converting it would round it to 9007199254740992 and make the
  // two bounds look equal.
  const std::int64_t two_to_53_plus_1 = 9007199254740993;
  EXPECT_GT(compare_bounds(MetricBound{two_to_53_plus_1}, MetricBound{9007199254740992.0}), 0);
  EXPECT_LT(compare_bounds(MetricBound{9007199254740992.0}, MetricBound{two_to_53_plus_1}), 0);
  EXPECT_EQ(compare_bounds(MetricBound{std::int64_t{2}}, MetricBound{2.0}), 0);
  // Cutting the real bound to an integer would turn 2.5 into 2 and -2.5 into -2, and both
  // comparisons would wrongly give 0.
  EXPECT_LT(compare_bounds(MetricBound{std::int64_t{2}}, MetricBound{2.5}), 0);
  EXPECT_GT(compare_bounds(MetricBound{std::int64_t{-2}}, MetricBound{-2.5}), 0);
  // 2^63 is one more than the largest int64, which itself rounds up to 2^63 as a double, so
  // neither type can hold both sides exactly.
  const MetricBound two_to_63{9223372036854775808.0};
  EXPECT_LT(compare_bounds(MetricBound{std::numeric_limits<std::int64_t>::max()}, two_to_63), 0);
  EXPECT_GT(compare_bounds(MetricBound{std::numeric_limits<std::int64_t>::min()}, MetricBound{-1e300}), 0);
}

}  // namespace
}  // namespace tarnel::metrics

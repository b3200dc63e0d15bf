/*
 * Checks the conversion between stored run rows and the values callers see. JSON text in columns
 * becomes objects, numbers take the expected type and range, and missing or malformed text falls
 * back to a default instead of an error; in the other direction, timestamps are turned into UTC
 * text for storage.
 */
#include "storage/run_row_values.hpp"

#include <gtest/gtest.h>

#include "storage/row_time.hpp"

namespace tarnel::storage {
namespace {

json::Value parse(const char* text) { return json::parse_tolerant(text); }

TEST(RunRowValues, StoredRunRowReadsInCallerShape) {
  // Expected changes: label 0 to false, runtime 5 to 5.0, the negative active runtime up to 0.0,
  // and an empty `tags` list where the row had none. `code_version` is added beside its JSON text,
  // which stays.
  const Row row = normalize_run_row(parse(R"({"run_id": "r", "custom_metrics": "{\"acc\": 0.5}",
      "code_version_json": "{\"short_commit_sha\": \"abc\"}", "thumb_label": 0, "runtime_seconds": 5,
      "active_runtime_seconds": -0.5})"));
  EXPECT_EQ(row, parse(R"({"run_id": "r", "custom_metrics": {"acc": 0.5},
      "code_version_json": "{\"short_commit_sha\": \"abc\"}", "thumb_label": false, "runtime_seconds": 5.0,
      "active_runtime_seconds": 0.0, "code_version": {"short_commit_sha": "abc"}, "tags": []})"));
  // Looks at the number's type, which comparing 5 with 5.0 need not tell apart.
  EXPECT_TRUE(row["runtime_seconds"].is_number_float());
}

TEST(RunRowValues, MetricMapsAndCodeVersionsOnlyFromObjects) {
  // Empty text, an array, broken JSON and a bare number: none is an object. Metrics then read as
  // an empty map, a code version as absent.
  for (const char* stored : {"", "[1]", "{bad", "3"}) {
    EXPECT_EQ(parse_custom_metrics(stored), json::Value::object()) << stored;
    EXPECT_EQ(parse_code_version(stored), std::nullopt) << stored;
  }
  EXPECT_EQ(parse_custom_metrics(nullptr), json::Value::object());
  EXPECT_EQ(parse_code_version(nullptr), std::nullopt);
  EXPECT_EQ(parse_code_version(json::Value::object()), json::Value::object());
}

TEST(RunRowValues, TimestampsAreStoredInUtcRowForm) {
  using namespace std::chrono;
  const auto noon = sys_days{2024y / May / 1} + 12h + 30min + 15s + 999999us;
  EXPECT_EQ(serialize_timestamp(DateTime{noon, hours(2)}), "2024-05-01 10:30:15");  // two hours ahead of UTC
  EXPECT_EQ(serialize_timestamp(DateTime{noon, std::nullopt}), "2024-05-01 12:30:15");  // fraction cut
  // An offset behind UTC is added: 01:00 at minus five hours is 06:00.
  EXPECT_EQ(serialize_timestamp(DateTime{sys_days{2024y / January / 1} + 1h, -hours(5)}), "2024-01-01 06:00:00");
  EXPECT_EQ(serialize_timestamp(std::string("as given")), "as given");
  // No timestamp stays no value and does not become empty text.
  EXPECT_EQ(serialize_timestamp(std::monostate{}), std::nullopt);
}

}  // namespace
}  // namespace tarnel::storage

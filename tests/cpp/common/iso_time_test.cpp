#include "common/iso_time.hpp"

#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/python.hpp"

namespace tarnel::iso_time {
namespace {

std::string row_form_or_unchanged(const std::string& text) {
  const auto parsed = parse_iso(text);
  return parsed ? format_row_form(*parsed) : "<none>";
}

// datetime.fromisoformat(...).strftime("%Y-%m-%d %H:%M:%S") is the reference
// for the extended forms the stores and servers write.
TEST(IsoTime, RowFormAgreesWithPythonFromIsoformat) {
  const auto result = testing::run_python(R"(
import datetime, json
texts = ["2024-05-01T10:00:00", "2024-05-01 10:00:00.123456+00:00", "2024-05-01", "2024-05-01T10:00:00Z",
         "2024-05-01T10", "2024-05-01T10:30", "2024-02-30T10:00:00", "2024-05-01T24:00:00", "yesterday",
         "2024-05-01T10:00:00.1234567", "2024-05-01T10:00:00+05:30", "2023-02-29", "2024-02-29T23:59:59.5",
         "2024-05-01X10:00:00", "2024-05-01T10:00:00+05", "2024-05-01T10:00:00-08:00", "2024-5-1",
         "2024-05-01T", "2024-05-01T10:00:00.", "0000-01-01", "9999-12-31T23:59:59", "2024-13-01",
         "2024-05-01T10:60", "2024-05-01T10:00:00Z0", "2024-05-01 10:00:00 "]
out = []
for t in texts:
    try:
        out.append([t, datetime.datetime.fromisoformat(t).strftime("%Y-%m-%d %H:%M:%S")])
    except ValueError:
        out.append([t, "<none>"])
print(json.dumps(out))
)");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  for (const auto& pair : json::parse_tolerant(result.output)) {
    EXPECT_EQ(row_form_or_unchanged(pair[0].get<std::string>()), pair[1].get<std::string>()) << pair[0];
  }
}

TEST(IsoTime, KeepsTheOffset) {
  const auto parsed = parse_iso("2024-05-01T10:00:00-08:30");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->utc_offset_seconds, -(8 * 3600 + 30 * 60));
  EXPECT_FALSE(parse_iso("2024-05-01T10:00:00")->utc_offset_seconds);
}

}  // namespace
}  // namespace tarnel::iso_time

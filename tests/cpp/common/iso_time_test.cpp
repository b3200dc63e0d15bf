/*
 * Checks the ISO timestamp parser against a real Python. An embedded script prints a table of
 * input strings, each with the fields that datetime.fromisoformat gives or null where it raises
 * ValueError. Every input is then parsed here, and both answers are turned into the same line of
 * text, so one string comparison covers acceptance and all the fields. The comparison counts only
 * under Python 3.11 and is skipped under other versions. A second, independent test pins the
 * printed row form with fixed examples.
 */
#include "common/iso_time.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/json_text.hpp"
#include "support/python.hpp"

namespace tarnel::iso_time {
namespace {

// Every field Python gives, in the form the generator below prints them:
// [year, month, day, hour, minute, second, microsecond, offset in microseconds or null].
std::string fields_or_refused(const std::string& text) {
  const auto parsed = parse_iso(text);
  if (!parsed) return "refused";
  std::ostringstream out;
  out << parsed->year << ' ' << parsed->month << ' ' << parsed->day << ' ' << parsed->hour << ' ' << parsed->minute
      << ' ' << parsed->second << ' ' << parsed->microsecond << ' ';
  if (parsed->utc_offset_seconds) {
    // The offset comes as whole seconds plus a microsecond part, and the two are joined into one
    // signed count to match Python's. For +05:00:00.123456 that must be 18000 * 1000000 + 123456 =
    // 18000123456, which no longer fits 32 bits, hence the LL factor.
    out << *parsed->utc_offset_seconds * 1'000'000LL + parsed->utc_offset_microseconds;
  } else {
    // A missing offset must stay distinct from a zero one: "Z" prints 0, no offset prints "naive".
    out << "naive";
  }
  return out.str();
}

// Renders one answer of the script in the layout of fields_or_refused. The two functions must
// agree to the character, spaces and the words "refused" and "naive" included, or every input
// would count as a mismatch.
std::string python_fields(const json::Value& fields) {
  if (fields.is_null()) return "refused";
  std::ostringstream out;
  // Entries 0 to 6 are year to microsecond, each followed by a space; entry 7 is the offset or
  // null.
  for (std::size_t i = 0; i < 7; ++i) out << fields[i].get<long long>() << ' ';
  if (fields[7].is_null()) {
    out << "naive";
  } else {
    out << fields[7].get<long long>();
  }
  return out.str();
}

// The inputs: every date, separator, time and offset form, boundary dates,
// offsets around a day, random combinations, strings one edit away from valid
// ones, and random strings over the characters the forms use. Printed with what
// CPython's datetime.fromisoformat makes of each.
constexpr const char* kGenerator = R"(
import datetime, json, random, sys

rng = random.Random(20240506)
dates = ["2024-05-06", "20240506", "2024-W19", "2024W19", "2024-W19-1", "2024W191", "2024-W19-7", "2024W197",
         "2024-02-29", "2023-02-29", "1900-02-29", "2000-02-29", "2024-02-30", "20230229", "20240229",
         "0000-01-01", "0001-01-01", "9999-12-31", "10000-01-01", "2024-00-10", "2024-13-01", "2024-04-31",
         "2024-12-00", "2024-12-32", "2024-5-6", "2024-0506", "202405-06", "2024/05/06", "2024-05-06 ",
         "2020-W53-1", "2020W537", "2021-W53-1", "2015-W53-7", "2024-W00-1", "2024-W01-0", "2024-W01-8",
         "0000-W01-1", "0001-W01-1", "0000-W52-7", "9999-W52-5", "9999-W52-6", "9999W526", "2004-W53-6",
         "2024-W1", "2024-W19-", "2024-w19", "2024W1", "2024-W191", "2024W19-1", "2024-05", "202405"]
separators = ["T", " ", "t", "x", "-", "1", "\x00", "\u00e9", "\u20ac", "\U0001f600", ":", "_", "+", "Z",
              "W", "\t"]
times = ["07", "0708", "07:08", "070809", "07:08:09", "07:08:09.1", "07:08:09.123", "07:08:09.123456",
         "07:08:09.1234564", "07:08:09.1234567", "07:08:09.9999999", "07:08:09,5", "070809.5", "0708.5", "07.5",
         "07,25", "00:00", "23:59:59.999999", "24:00", "24:00:00", "23:59:60", "25:00", "07:60", "07:08:09:123",
         "07:08:09:", "07:08:09.", "07:0809", "0708:09", "7:08", "07:8", "07::08", "070", "07080", "0708091",
         "07080912", "07:08:09x", "07:08:09xx", "07x", "07:08:09.1x", "07:08:09.1234567x", "07\u00e9",
         "07:08:09.1234567\u00e9", "", "T07"]
offsets = ["", "Z", "z", "+05", "+0500", "+05:00", "+050000", "+05:00:00", "+05:00:00.123456",
           "+05:00:00.1234567", "+0500.5", "+05.5", "-05:00", "-0500", "-05", "+00:00", "-00:00",
           "-00:00:00.000001", "+00:00:00.5", "+23:59", "+23:59:59", "+23:59:59.999999", "-23:59:59.999999",
           "+24", "+24:00", "-24:00", "+23:60", "+05:99", "+99", "+0", "+050", "+05:0", "+05:00:0", "+05.",
           "+05:00:00.", "+", "-", "Z0", "Z\x00", "+05:00x", "+05:00\x00", "+05Z", "+5:00", "+05:00+01", "\u2212"]

def one_edit(text):
    pos = rng.randrange(len(text) + 1)
    kind = rng.randrange(3)
    char = rng.choice("0123456789-:.,+TZW x\x00")
    if kind == 0 or not text:
        return text[:pos] + char + text[pos:]
    pos = min(pos, len(text) - 1)
    return text[:pos] + (char if kind == 1 else "") + text[pos + 1:]

inputs = ["", "yesterday", "2024", "2024-05", "2024W1", "2024-05-06T07:08:09+0500", "20240506T070809",
          "9999-12-31T23:59:59-05:00", "0001-01-01T00:00:00+05:00", "2024-05-06T07:08:09Z\x00junk",
          "2024-W19-10", "2024W191100", "2024-05-06T\x00", "2024-05-06\u00e9", "\uff12024-05-06"]
for date in dates:
    inputs.append(date)
    for separator in separators:
        for time in times:
            inputs.append(date + separator + time)
for time in times:
    for offset in offsets:
        inputs.append("2024-05-06T" + time + offset)
        inputs.append("2024-02-29 " + time + offset)
for _ in range(30000):
    inputs.append(rng.choice(dates) + rng.choice(separators) + rng.choice(times) + rng.choice(offsets))
for text in list(inputs[-30000:][:15000]):
    edited = text
    for _ in range(rng.randrange(1, 3)):
        edited = one_edit(edited)
    inputs.append(edited)
for _ in range(15000):
    length = rng.randrange(4, 28)
    alphabet = rng.choice(["0123456789", "0123456789-:T", "0123456789-:.,+ZTW ", "0123456789-:+Z\x00tz\u00e9"])
    inputs.append("".join(rng.choice(alphabet) for _ in range(length)))

def fields(text):
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    offset = moment.utcoffset()
    return [moment.year, moment.month, moment.day, moment.hour, moment.minute, moment.second, moment.microsecond,
            None if offset is None else offset // datetime.timedelta(microseconds=1)]

print(json.dumps({"python": list(sys.version_info[:2]), "cases": [[text, fields(text)] for text in inputs]}))
)";

// Accept or refuse and every field as CPython 3.11's datetime.fromisoformat,
// the reference this parser promises to follow.
TEST(IsoTime, AgreesWithPythonFromIsoformat) {
  const auto result = testing::run_python(kGenerator);
  // Stops before the output is parsed, since a failed script leaves an error text there and not a
  // table.
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const json::Value table = json::parse_tolerant(result.output);
  // Compares the exact major and minor version, so a later Python is skipped as well as an earlier
  // one; fromisoformat accepts a different set of forms before 3.11.
  if (table["python"] != json::Value::array({3, 11})) {
    GTEST_SKIP() << "the reference is CPython 3.11; this Python is " << table["python"].dump();
  }
  const json::Value& cases = table["cases"];
  // The three random groups alone add 30000 + 15000 + 15000 = 60000 inputs and the fixed
  // combinations come on top, so a smaller table means part of the generator was lost.
  ASSERT_GT(cases.size(), 60000u);
  int accepted = 0;
  int mismatches = 0;
  for (const auto& item : cases) {
    // A std::string keeps embedded NUL bytes, which some inputs carry on purpose, as in
    // "Z\x00junk"; a C string would end there and hide the tail from the parser.
    const std::string text = item[0].get<std::string>();
    const std::string expected = python_fields(item[1]);
    accepted += expected != "refused";
    // The short circuit raises the counter only on a mismatch. The first 40 are printed in full
    // and later ones are only counted, so a broad failure stays readable.
    if (fields_or_refused(text) != expected && ++mismatches <= 40) {
      ADD_FAILURE() << json::Value(text).dump() << ": Python " << expected << ", ours " << fields_or_refused(text);
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << cases.size() << " inputs";
  // The table is only worth something if both answers are common in it.
  EXPECT_GT(accepted, 10000);
  // The size is cast first so that the subtraction and the comparison with 10000 are both done in
  // signed int.
  EXPECT_GT(static_cast<int>(cases.size()) - accepted, 10000);
}

// The printed form keeps the wall-clock reading, whatever the offset.
TEST(IsoTime, RowFormIsTheWallClockReading) {
  // The fraction is cut, not rounded: .999999 leaves the seconds at 09. The +0500 is not applied
  // to the hour either.
  EXPECT_EQ(format_row_form(*parse_iso("2024-05-06T07:08:09.999999+0500")), "2024-05-06 07:08:09");
  // Converting this moment to UTC would pass the end of year 9999, so the result also shows that
  // no conversion takes place.
  EXPECT_EQ(format_row_form(*parse_iso("9999-12-31T23:59:59-05:00")), "9999-12-31 23:59:59");
  // Day 1 of ISO week 19 in 2024 is Monday 6 May, and a missing time reads as midnight.
  EXPECT_EQ(format_row_form(*parse_iso("2024W191")), "2024-05-06 00:00:00");
}

}  // namespace
}  // namespace tarnel::iso_time

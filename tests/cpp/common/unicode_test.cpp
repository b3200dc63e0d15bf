/*
 * Holds the string helpers to the behaviour of Python's str, with most expected results read from
 * a shared fixture. The remaining tests spell out bytes by hand to check cuts by character and the
 * treatment of malformed UTF-8.
 */
#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace tarnel::unicode {
namespace {

// Copies the views into owned strings so that they can be compared with the vectors read from the
// fixture.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// Lengths, white space, line breaks and case mapping agree with Python's str.
TEST(Unicode, AgreesWithPythonStr) {
  const json::Value table = testing::load_fixture("unicode_text.json");
  for (const auto& row : table["rows"]) {
    const std::string text = row["text"].get<std::string>();
    SCOPED_TRACE(json::dumps(row["text"]));
    EXPECT_EQ(length(text), row["len"].get<std::size_t>());
    EXPECT_EQ(py_strip(text), row["strip"].get<std::string>());
    EXPECT_EQ(py_lstrip(text), row["lstrip"].get<std::string>());
    EXPECT_EQ(py_rstrip(text), row["rstrip"].get<std::string>());
    EXPECT_EQ(strings(py_split(text)), row["split"].get<std::vector<std::string>>());
    EXPECT_EQ(strings(py_splitlines(text)), row["splitlines"].get<std::vector<std::string>>());
    EXPECT_EQ(py_lower(text), row["lower"].get<std::string>());
    EXPECT_EQ(py_upper(text), row["upper"].get<std::string>());
  }
}

TEST(Unicode, StrictIntegersAgreeWithTheSharedRule) {
  const json::Value table = testing::load_fixture("unicode_text.json");
  for (const auto& row : table["strict_ints"]) {
    long long value = 0;
    const bool ok = parse_strict_int(row["text"].get<std::string>(), value);
    SCOPED_TRACE(row["text"].get<std::string>());
    // A null value in the table marks text that must be refused. The parsed number is compared for
    // accepted text alone.
    ASSERT_EQ(ok, !row["value"].is_null());
    if (ok) EXPECT_EQ(value, row["value"].get<long long>());
  }
}

TEST(Unicode, CutsNeverSplitASequence) {
  // Eight bytes but four characters of 1, 2, 4 and 1 bytes. Positions and counts below are in
  // characters, so substr(text, 1, 2) returns six bytes, and a start past the end gives an empty
  // string.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(prefix(text, 2), "a\xC3\xA9");
  EXPECT_EQ(prefix(text, 99), text);
  EXPECT_EQ(suffix(text, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(substr(text, 1, 2), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(substr(text, 9, 2), "");
}

TEST(Unicode, InvalidSequencesAreReplacedLikePythonDecoding) {
  // Maximal subparts: a truncated sequence is one U+FFFD, an encoded surrogate three.
  EXPECT_EQ(replace_invalid_utf8("a\xE2\x82"), "a\xEF\xBF\xBD");
  // After \xED a valid second byte ends at \x9F, so \xA0 cannot continue it and each of the three
  // bytes is replaced alone.
  EXPECT_EQ(replace_invalid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // \xC0 can never start a sequence, and \xAF is then a continuation byte without a start.
  EXPECT_EQ(replace_invalid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // These bytes would encode U+110000, one past the last code point U+10FFFF on the next line.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

}  // namespace
}  // namespace tarnel::unicode

/*
 * Tests a JSON reader and writer that must behave like Python's json module. parse_tolerant turns
 * text into a Value or throws ParseError, and dumps writes a Value in the form its options select.
 * Two tests take their expected texts from the json_text.json fixture; the others state them in
 * place, often as a round trip through both functions. The pruning parser is checked against the
 * full parser, whose result is reduced by hand to what pruning should give.
 */
#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "support/fixtures.hpp"

namespace tarnel::json {
namespace {

// Links the form names used in the fixture to the functions that build their options. A new form
// has to be added both here and in the fixture, because the first test compares the two counts and
// looks up each name with at(), which throws on an unknown one.
const std::map<std::string, WriteOptions (*)()>& forms() {
  static const std::map<std::string, WriteOptions (*)()> table = {
      {"default", form_default},
      {"sorted", form_sorted},
      {"sorted_unicode", form_sorted_unicode},
      {"compact", form_compact},
      {"compact_sorted", form_compact_sorted},
      {"compact_unicode", form_compact_unicode},
      {"indent2", form_indent2},
      {"indent2_sorted_unicode", form_indent2_sorted_unicode},
      {"indent2_unicode", form_indent2_unicode},
      {"unicode", form_unicode},
  };
  return table;
}

// Every value of the golden table, read back by the tolerant parser, is written
// in every form exactly as Python's json.dumps wrote it.
TEST(JsonText, ReproducesPythonFormsByteForByte) {
  const Value table = testing::load_fixture("json_text.json");
  ASSERT_EQ(table["forms"].size(), forms().size());
  int checked = 0;
  for (const auto& item : table["cases"]) {
    const Value value = parse_tolerant(item["input"].get<std::string>());
    for (const auto& [name, expected] : item["forms"].items()) {
      ASSERT_EQ(dumps(value, forms().at(name)()), expected.get<std::string>())
          << "form " << name << " of " << item["input"].get<std::string>();
      ++checked;
    }
  }
  // Without this, a fixture with no cases would pass without a single comparison.
  EXPECT_GT(checked, 0);
}

TEST(JsonText, TolerantParsesMatchPython) {
  const Value table = testing::load_fixture("json_text.json");
  for (const auto& item : table["tolerant_parses"]) {
    EXPECT_EQ(dumps(parse_tolerant(item["input"].get<std::string>())), item["default"].get<std::string>())
        << item["input"].get<std::string>();
  }
}

TEST(JsonText, LoneSurrogatesAndInvalidUtf8BecomeReplacementCharacters) {
  // A high surrogate with no low half after it becomes U+FFFD, the bytes EF BF BD. The expected
  // literal is split because "\xBDb" would take the b as another hex digit.
  EXPECT_EQ(parse_tolerant(R"("a\ud83db")").get<std::string>(), "a\xEF\xBF\xBD" "b");
  // A low half followed by a high half is no pair, so each is replaced on its own.
  EXPECT_EQ(parse_tolerant(R"("\ude00\ud83d")").get<std::string>(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(parse_tolerant("\"x\xff\"").get<std::string>(), "x\xEF\xBF\xBD");
  // Writing never throws on bad bytes a caller put into a value.
  EXPECT_EQ(dumps(Value("a\xC3")), R"("a\ufffd")");
  EXPECT_EQ(dumps(Value("a\xC3"), form_unicode()), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonText, BigIntegersKeepTheirDigits) {
  // The last number is 2^64 - 1, the largest an unsigned 64-bit integer holds, so it stays an
  // ordinary number. The first two lie outside the 64-bit ranges and must keep their digits
  // instead of being rounded to a double.
  const Value v = parse_tolerant("[123456789012345678901234567890, -18446744073709551617, 18446744073709551615]");
  EXPECT_TRUE(is_big_integer(v[0]));
  EXPECT_TRUE(is_big_integer(v[1]));
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_EQ(dumps(v), "[123456789012345678901234567890, -18446744073709551617, 18446744073709551615]");
}

TEST(JsonText, TruthinessIsPythons) {
  for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(truthy(parse_tolerant(text))) << text;
  }
  // Containers and strings count by their length, not their content, so " ", [0] and {"a": null}
  // are all true.
  for (const char* text : {"true", "-1", "0.5", "\" \"", "[0]", "{\"a\": null}", "123456789012345678901234567890"}) {
    EXPECT_TRUE(truthy(parse_tolerant(text))) << text;
  }
}

TEST(JsonText, NonFiniteNumbersAreKeptOrNulledOnRequest) {
  // 1e400 is beyond the range of a double and reads as infinity, so it is written back as Infinity
  // and not as its own digits.
  const Value v = parse_tolerant("[NaN, Infinity, -Infinity, 1e400]");
  EXPECT_TRUE(std::isnan(v[0].get<double>()));
  EXPECT_EQ(dumps(v), "[NaN, Infinity, -Infinity, Infinity]");
  WriteOptions strict = form_compact();
  // Turning this off writes null for each non-finite number, where Python's json.dumps would raise
  // an error.
  strict.allow_nan = false;
  EXPECT_EQ(dumps(v, strict), "[null,null,null,null]");
}

TEST(JsonText, MalformedTextIsRefusedWithPosition) {
  // Tolerance has limits: a raw newline in a string, a leading zero, a second value after the
  // first and lower-case "nan" are refused, although "NaN" is accepted.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "tru", "1 2", "\"a\nb\"", "\"\\x\"", "01", "-", "nan"}) {
    EXPECT_THROW(parse_tolerant(bad), ParseError) << bad;
  }
  try {
    parse_tolerant("[1, 2");
    FAIL();
  } catch (const ParseError& e) {
    // The text has five characters, at positions 0 to 4, so position 5 is its end, where a comma
    // or bracket was still due.
    EXPECT_NE(std::string(e.what()).find("char 5"), std::string::npos) << e.what();
  }
}

TEST(JsonText, WideObjectsKeepOrderAndLastDuplicate) {
  std::string text = "{";
  for (int i = 0; i < 50000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The repeated key replaces the value but keeps the first position: the size stays 50000, and k7
  // is still the eighth member, now with -1.
  text += "\"k7\": -1}";
  const Value v = parse_tolerant(text);
  ASSERT_EQ(v.size(), 50000u);
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(v["k7"], -1);
  EXPECT_EQ(std::next(v.begin(), 7).key(), "k7");
  // Small objects find their duplicates too.
  EXPECT_EQ(dumps(parse_tolerant(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
}

TEST(JsonText, StringsMixingPlainRunsEscapesAndUtf8RoundTrip) {
  const std::string text = "plain run \\ \"quoted\" tab\t \xC3\xA9t\xC3\xA9 \x7F end";
  const Value v = parse_tolerant(dumps(Value(text)));
  EXPECT_EQ(v.get<std::string>(), text);
  EXPECT_EQ(dumps(Value(text), form_unicode()), "\"plain run \\\\ \\\"quoted\\\" tab\\t \xC3\xA9t\xC3\xA9 \x7F end\"");
  // The default form escapes everything outside printable ASCII, DEL included, while the unicode
  // form above leaves DEL and the accented letters as they are.
  EXPECT_EQ(dumps(Value(text)), R"("plain run \\ \"quoted\" tab\t \u00e9t\u00e9 \u007f end")");
}

// Plain runs are scanned eight bytes at a time: every kind of byte that ends a
// run, at every offset of a word, and runs of backslashes before a quote.
TEST(JsonText, EveryRunEndingByteIsFoundAtEveryOffset) {
  const std::vector<std::string> specials = {"\"", "\\", "\n", "\x01", "\x7F", "\xC3\xA9", "\xF0\x9F\x98\x80", "\\\\\""};
  for (const auto& special : specials) {
    // Offsets 0 to 19 reach each position of an eight-byte word at least twice, and the plain
    // bytes around the special one always add up to 19.
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
      for (const auto& form : {form_default(), form_unicode()}) {
        EXPECT_EQ(parse_tolerant(dumps(Value(text), form)).get<std::string>(), text) << at << " " << special;
      }
    }
  }
  const std::string invalid = std::string(11, 'a') + "\xFF" + "b";
  EXPECT_EQ(parse_tolerant("\"" + invalid + "\"").get<std::string>(), std::string(11, 'a') + "\xEF\xBF\xBD" "b");
  // A raw control byte after a plain run, another after an escape, and two strings that never
  // close. In the last, three backslashes make one escaped backslash and one escaped quote, so no
  // closing quote is left.
  for (const char* raw_control : {"\"aaaaaaaaaaa\x01\"", "\"aaaaaaaaa\\n\x1F\"", "\"aaaaaaaaaaaaaaaaaaa\\\"", "\"\\\\\\\""}) {
    EXPECT_THROW(parse_tolerant(raw_control), ParseError) << raw_control;
  }
}

// Lists inside the pruned member come back empty; everything is checked as a
// whole parse checks it, so the same texts are refused.
TEST(JsonText, PruningListsOfOneMemberKeepsEverythingElse) {
  // Builds the expected value from a full parse by emptying each outermost list under the
  // top-level "raw" member. Objects are walked down to their lists; whatever a list held goes with
  // it. A root that is not an object, or has no "raw", comes back unchanged.
  const auto emptied = [](Value value) {
    // A lambda cannot name itself, so it receives itself as an argument in order to recurse.
    const auto empty_lists = [](auto& self, Value& node) -> void {
      if (node.is_array()) {
        node = Value::array();
      } else if (node.is_object()) {
        for (auto& [key, child] : node.items()) self(self, child);
      }
    };
    if (value.is_object() && value.contains("raw")) empty_lists(empty_lists, value["raw"]);
    return value;
  };
  // Only the top-level member is pruned: "raw2" and the "raw" inside "x" keep their lists. A
  // repeated "raw" and roots that are an array or a plain string are covered too.
  for (const std::string text : {
           R"({"raw": {"url": "u", "body": {"model": "m", "messages": [{"role": "user", "content": "hi"}]}},)"
           R"( "to_show": {"body.messages": [{"content": "hi"}]}})",
           R"({"raw": [1, [2, {"a": [3]}]], "to_show": [1, 2]})",
           R"({"raw": {"a": {"b": [1]}, "c": [], "d": Infinity}, "raw2": [1], "x": {"raw": [5]}})",
           R"({"raw": {"a": 1}, "raw": {"b": [2]}})",
           R"([{"raw": [1]}])",
           R"("raw")",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_tolerant_pruning_lists(text, "raw"), emptied(parse_tolerant(text)));
  }
  // The errors sit inside or after lists that pruning throws away, so these texts show that
  // skipped content is still checked.
  for (const std::string text : {
           R"({"raw": {"m": ["ok", "bad \x escape"]}})", R"({"raw": [1, 2,]})", "{\"raw\": [\"ctl \x01\"]}",
           R"({"raw": [01]})", R"({"raw": [1] "to_show": 2})", R"({"raw": [[[[)",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_tolerant(text), ParseError);
    EXPECT_THROW(parse_tolerant_pruning_lists(text, "raw"), ParseError);
  }
}

TEST(JsonText, DeepNestingIsRefusedNotOverflowed) {
  // Unlimited recursion over this many open brackets could exhaust the call stack; the depth limit
  // has to end the parse with ParseError first.
  const std::string deep(200000, '[');
  EXPECT_THROW(parse_tolerant(deep), ParseError);
  // The second argument is the deepest nesting allowed, counted inclusively: 100 levels pass under
  // a limit of 100, and 101 are refused.
  EXPECT_NO_THROW(parse_tolerant(std::string(100, '[') + std::string(100, ']'), 100));
  EXPECT_THROW(parse_tolerant(std::string(101, '[') + std::string(101, ']'), 100), ParseError);
}

}  // namespace
}  // namespace tarnel::json

/*
 * Checks how a run log is cut down for display and how bad options are refused. Each case passes a
 * log and its options through format_log_output and compares the whole text, so line breaks, group
 * separators and number padding all count. The small helpers build logs whose lines carry their
 * own number, which makes it visible which lines were kept.
 */
#include "common/run_log_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace tarnel::run_log {
namespace {

// "l1\nl2\n...\nl{count}\n"
std::string numbered_log(int count) {
  std::string log;
  for (int i = 1; i <= count; ++i) log += "l" + std::to_string(i) + "\n";
  return log;
}

// Lines 1..count, where the lines listed in `hits` read "hit".
std::string log_with_hits(int count, std::initializer_list<int> hits) {
  std::string log;
  for (int i = 1; i <= count; ++i) {
    const bool hit = std::find(hits.begin(), hits.end(), i) != hits.end();
    log += (hit ? "hit" : "l") + std::to_string(i) + "\n";
  }
  return log;
}

// The pattern is a plain string here, so grep("") gives a pattern that is set but empty, unlike
// the nullopt of the cases without grep.
LogViewOptions grep(std::string pattern, long long context = 0, bool line_numbers = false,
                    std::optional<long long> tail = std::nullopt) {
  return LogViewOptions{tail, std::move(pattern), context, line_numbers};
}

struct ViewCase {
  const char* name;
  std::string log;
  LogViewOptions options;
  std::string expected;
};

TEST(RunLogView, RendersSelectedLines) {
  const std::string crlf_log = "first\r\nsecond\rthird";
  const ViewCase cases[] = {
      {"no option returns the text byte for byte", crlf_log, {}, crlf_log},
      {"an empty grep alone is no option", crlf_log, grep(""), crlf_log},
      {"context without grep only splits and joins", crlf_log, {std::nullopt, std::nullopt, 2, false},
       "first\nsecond\nthird\n"},
      {"every line break of str.splitlines", "a\r\nb\rc\u2028d\x1c" "e\xc2\x85" "f\n\ng",
       {std::nullopt, std::nullopt, 0, true},
       "1: a\n2: b\n3: c\n4: d\n5: e\n6: f\n7: \n8: g\n"},
      {"a lone 0x85 byte inside a character is no break", "x\xe2\x80\x85y\n", {std::nullopt, std::nullopt, 0, true},
       "1: x\xe2\x80\x85y\n"},
      {"tail of 3 on 120 numbered lines pads to width 3", numbered_log(120), {3, std::nullopt, 0, true},
       "118: l118\n119: l119\n120: l120\n"},
      {"tail of 0 keeps nothing", numbered_log(5), {0, std::nullopt, 0, false}, ""},
      {"an empty log with line numbers is empty", "", {std::nullopt, std::nullopt, 0, true}, ""},
      {"matches at 3 and 5 with context 1 form one group", log_with_hits(8, {3, 5}), grep("hit", 1),
       "l2\nhit3\nl4\nhit5\nl6\n"},
      {"matches at 3 and 7 with context 1 form two groups", log_with_hits(8, {3, 7}), grep("hit", 1),
       "l2\nhit3\nl4\n--\nl6\nhit7\nl8\n"},
      {"groups that touch are merged", log_with_hits(8, {2, 5}), grep("hit", 1), "l1\nhit2\nl3\nl4\nhit5\nl6\n"},
      {"adjacent matches without context form one group", log_with_hits(6, {3, 4}), grep("hit"), "hit3\nhit4\n"},
      {"context is clipped at both ends of the log", log_with_hits(3, {1, 3}), grep("hit", 5), "hit1\nl2\nhit3\n"},
      {"a huge context does not wrap", log_with_hits(4, {2}), grep("hit", LLONG_MAX), "l1\nhit2\nl3\nl4\n"},
      {"tail counts the gap like a line", log_with_hits(9, {2, 7}), grep("hit", 1, false, 4),
       "--\nl6\nhit7\nl8\n"},
      {"numbers keep the original lines and the widest kept number", log_with_hits(12, {2, 10}),
       grep("hit", 0, true), " 2: hit2\n--\n10: hit10\n"},
      {"a match anywhere in the line counts", "one error here\nfine\n", grep("err"), "one error here\n"},
      {"anchors apply to each line", "ab\nba\n", grep("^b"), "ba\n"},
      {"no match gives the empty text", numbered_log(4), grep("nothing", 2, true), ""},
  };
  for (const ViewCase& c : cases) {
    // Puts the name of the case into a failure message, since all the cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_log_output(c.log, c.options), c.expected);
  }
}

TEST(RunLogView, BadOptionsFailWithTheirMessages) {
  struct ErrorCase {
    LogViewOptions options;
    std::string message_prefix;
  };
  // Several rows are wrong in more than one way to fix the order of the checks: tail first, then
  // context, then the pattern. The first row has all three errors and must report the tail. The
  // regex rows cover a lookahead, a repetition that multiplies to 1000 * 1000 * 1000 and a byte
  // that is not UTF-8.
  const ErrorCase cases[] = {
      // A negative tail is reported before anything else is looked at.
      {grep("(", -1, true, -1), "--tail must be greater than or equal to 0"},
      {grep("(", -1), "--context must be greater than or equal to 0"},
      {grep("(unclosed"), "Invalid regex: missing )"},
      {grep("a(?=b)"), "Invalid regex: "},
      {grep("((a{1000}){1000}){1000}"), "Invalid regex: "},
      {grep("\xff"), "Invalid regex: "},
      // The pattern is checked even when the tail would keep nothing.
      {grep("[", 0, false, 0), "Invalid regex: "},
  };
  for (const ErrorCase& c : cases) {
    try {
      format_log_output("line\n", c.options);
      // Not a fatal failure, so the remaining cases still run.
      ADD_FAILURE() << "no failure for " << c.message_prefix;
    } catch (const LogViewError& error) {
      const std::string message = error.what();
      // rfind with start 0 can match at the very beginning alone, which makes this a prefix test.
      // Regex messages may go on with details after the prefix, while the option messages must
      // match in full.
      EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
      if (c.message_prefix.starts_with("--")) {
        EXPECT_EQ(message, c.message_prefix);
      }
    }
  }
}

}  // namespace
}  // namespace tarnel::run_log

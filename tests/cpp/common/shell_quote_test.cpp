/*
 * Compares the shell quoting with Python's shlex on several hundred words, then checks how a whole
 * command line is joined.
 */
#include "common/shell_quote.hpp"

#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/python.hpp"

namespace tarnel::shell {
namespace {

// CPython's shlex.quote on fixed and random words is the reference.
TEST(ShellQuote, AgreesWithShlexQuote) {
  // The seed is fixed, so a failing word can be reproduced. Words travel as JSON, which keeps
  // their newlines and quotes intact on the way back.
  const auto result = testing::run_python(R"(
import json, random, shlex
random.seed(7)
alphabet = "abcXYZ019_@%+=:,./- '\"$`\\!*?~\t\n" + "\u00e9\u4e2d"
words = ["", "abc", "it's", "a b", "<project-name>", "--project-name", "x/y-z_1@%+=:,."]
words += ["".join(random.choice(alphabet) for _ in range(random.randint(1, 8))) for _ in range(300)]
print(json.dumps([[w, shlex.quote(w)] for w in words]))
)");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  for (const auto& pair : json::parse_tolerant(result.output)) {
    EXPECT_EQ(quote(pair[0].get<std::string>()), pair[1].get<std::string>()) << pair[0];
  }
}

TEST(ShellQuote, JoinQuotesEachWord) {
  // A single quote cannot stand inside single quotes, so the quoted part is closed, the quote is
  // added in double quotes and a new part is opened.
  EXPECT_EQ(join({"tarnel", "init", "--project-name", "it's mine"}), "tarnel init --project-name 'it'\"'\"'s mine'");
}

}  // namespace
}  // namespace tarnel::shell

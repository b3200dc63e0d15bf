// The text side of content matching: keys, strings, fragments and words.
#include <gtest/gtest.h>

#include "server/recording/match_text.hpp"
#include "server/recording/priors_strip.hpp"

namespace tarnel::server::recording {
namespace {

using json::Value;
using Strings = std::vector<std::string>;

TEST(MatchText, TokenizeFollowsUnicodeWordsAndCase) {
  // Tags disappear, while an apostrophe or hyphen is dropped without splitting: "me-now" becomes
  // "menow".
  EXPECT_EQ(tokenize("Don't <b>STOP</b> me-now"), (Strings{"dont", "stop", "menow"}));
  EXPECT_EQ(tokenize("caf\u00e9 cafe\u0301 x\u00b2 \u0130stanbul \u039f\u0394\u039f\u03a3"),
            (Strings{"caf\u00e9", "cafe", "x\u00b2", "istanbul", "\u03bf\u03b4\u03bf\u03c2"}));
  // A tag may span a line feed, and it separates the words on either side.
  EXPECT_EQ(tokenize("a<b\nc>d e"), (Strings{"a", "d", "e"}));
  EXPECT_EQ(tokenize("snake_case 3.14 \u0663\u0664"), (Strings{"snake_case", "314", "\u0663\u0664"}));
  // A no-break space separates words, but a zero-width space is merely removed.
  EXPECT_EQ(tokenize("tab\there\u00a0nbsp\u200bzw"), (Strings{"tab", "here", "nbspzw"}));
  EXPECT_TRUE(tokenize("").empty());
}

TEST(MatchText, HtmlPiecesAndJsonStrings) {
  // Empty brackets are no tag and stay in the text, while "<<x>" is cut out as one tag.
  EXPECT_EQ(split_html_content("<p> one </p><>two<<x>three"), (Strings{"one", "<>two", "three"}));
  // Surrounding blanks survive when there is no tag to split at.
  EXPECT_EQ(split_html_content("  no tags  "), Strings{"  no tags  "});
  EXPECT_EQ(split_html_content("a < b"), Strings{"a < b"});
  EXPECT_TRUE(split_html_content("").empty());

  // String values are collected in order and trimmed, nested ones included; keys, numbers and
  // blank strings are left out.
  EXPECT_EQ(json_strings_of_piece(R"( {"k": " v ", "n": 3, "l": ["x", "  ", {"d": "y"}]} )"), (Strings{"v", "x", "y"}));
  // JSON without any string falls back to the piece itself, as does text that is not JSON.
  EXPECT_EQ(json_strings_of_piece(R"({"n": 1})"), Strings{R"({"n": 1})"});
  EXPECT_EQ(json_strings_of_piece("{not json"), Strings{"{not json"});
  EXPECT_EQ(json_strings_of_piece(" plain "), Strings{"plain"});
  EXPECT_EQ(text_fragments(R"(<div>{"a": "one"}</div> two)"), (Strings{"one", "two"}));
}

TEST(MatchText, KeysEndingsDecideWhatTakesPart) {
  // A list position may be any Unicode digit, such as the Arabic three, but not a letter:
  // tool_calls.x.id is refused below.
  for (const char* key : {"messages.0.content", "body.input", "messages.3.tool_call_id", "tool_calls.12.id",
                          "choices.0.message.tool_calls.\u0663.id", "text", "tool_output.method",
                          "payment_method", "tool_output.request_url"}) {
    EXPECT_TRUE(is_matchable_key(key)) << key;
  }
  // Endings are plain text: "paid" ends with "id", "prototype" with "type".
  for (const char* key : {"id", "paid", "prototype", "body.model", "usage.total", "choices.0.finish_reason",
                          "tool_calls.x.id", "status\n", "request_url", "method"}) {
    // The one key in this list that is expected to match.
    if (std::string_view(key) == "usage.total") {
      EXPECT_TRUE(is_matchable_key(key)) << key;
    } else {
      EXPECT_FALSE(is_matchable_key(key)) << key;
    }
  }
  // A line feed inside a key stops both lists from matching.
  EXPECT_TRUE(is_matchable_key("a\nid"));
}

TEST(MatchText, RecordingStringsKeepTextLeavesInDocumentOrder) {
  // The model, the role and the number are left out, blank content is skipped, and the prompt
  // loses its leading block.
  const Value view = {{"model", "gpt"},
                      {"messages", {{{"role", "user"}, {"content", "  hello  "}}, {{"content", ""}}}},
                      {"n", 5},
                      {"empty", Value::object()},
                      {"prompt", "<tarnel-priors>\nold\n</tarnel-priors>\n\nafter"}};
  EXPECT_EQ(recording_strings(view), (Strings{"hello", "after"}));
  // A view that is not an object yields nothing.
  EXPECT_TRUE(recording_strings(Value::array({"a"})).empty());
  EXPECT_TRUE(recording_strings("text").empty());
}

TEST(MatchText, MatchRuleThresholds) {
  struct Case {
    std::size_t m, o, i;
    bool url, expected;
  };
  // Neighbouring rows mark the edges: {2, 2, 50} fails where {2, 2, 2} passes, and {1, 1, 80}
  // passes with the url flag set.
  for (const Case& c : std::vector<Case>{{10, 10, 100, false, true},
                                         {8, 10, 100, false, true},
                                         {7, 10, 10, false, false},  // product 0.49
                                         {2, 2, 50, false, false},
                                         {2, 2, 2, false, true},
                                         {1, 1, 80, true, true},
                                         {1, 1, 1, false, true},
                                         {5, 6, 6, false, true},
                                         {0, 0, 3, false, false}}) {
    EXPECT_EQ(is_content_match_lengths(c.m, c.o, c.i, c.url), c.expected) << c.m << "/" << c.o << "/" << c.i;
  }
  const std::vector<std::string> a = {"x", "y", "z", "q"}, b = {"p", "y", "z", "q", "y"};
  // The shared run is y, z, q.
  EXPECT_EQ(compute_longest_match(a, b), 3u);
  EXPECT_EQ(compute_longest_match(a, std::vector<std::string>{}), 0u);
}

TEST(PriorsStrip, StripsOnlyLeadingBlocks) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Blanks before the first block go, and so does the empty line after a block. A single line feed
  // stays, and it keeps the next block from counting as leading. The tag name ignores case and may
  // carry attributes, but must end there: an X directly after it makes another tag.
  const std::vector<Case> cases = {
      {"  <tarnel-priors>a</tarnel-priors>\n\nrest", "rest"},
      {"<TARNEL-PRIORS x=1>a</Tarnel-Priors>\n\n<tarnel-priors>b</tarnel-priors>text", "text"},
      {"<tarnel-priors>a</tarnel-priors>\n<tarnel-priors>b</tarnel-priors>\n\nx", "\n<tarnel-priors>b</tarnel-priors>\n\nx"},
      {"<tarnel-priorsX>a</tarnel-priors>rest", "<tarnel-priorsX>a</tarnel-priors>rest"},
      {"intro <tarnel-priors>a</tarnel-priors>", "intro <tarnel-priors>a</tarnel-priors>"},
      {"<tarnel-priors>never closed", "<tarnel-priors>never closed"},
      {"<tarnel-prior\u017F>a</tarnel-priors>z", "z"},  // long s matches s when case is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(strip_priors_blocks_exact(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tarnel::server::recording

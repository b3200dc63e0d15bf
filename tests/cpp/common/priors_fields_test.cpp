/*
 * Checks how priors blocks are found in and removed from prompt text, and how flattened payload
 * keys are picked out and ordered. The block tests work first on single strings and then on a
 * whole flattened payload, where the ids found are collected beside the cleaned values. The key
 * tests compare the extraction functions with written lists, with each other and with the
 * published patterns run directly through RE2.
 */
#include "common/priors_fields.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <memory>

namespace tarnel::priors_fields {
namespace {

// A block carries its prior ids as JSON inside a comment on its second line; the guide text after
// it holds none.
const std::string kBlockA =
    "<tarnel-priors>\n<!-- {\"priors\":[{\"prior_id\":\"a1\"},{\"prior_id\":\"b2\"}]} -->\nguide\n</tarnel-priors>";
const std::string kBlockB = "<tarnel-priors>\n<!-- {\"priors\":[{\"prior_id\":\"c3\"}]} -->\nx\n</tarnel-priors>";

// Parsing and stripping do not accept quite the same text. Stripping also takes the blank line
// after a block, so block A followed by two line feeds and "S" leaves just "S".
TEST(PriorsFields, StripsAndParsesLeadingBlocks) {
  EXPECT_EQ(strip_priors_blocks_exact(kBlockA + "\n\nS"), "S");
  EXPECT_EQ(parse_inherited_prior_ids(kBlockA + "\n\nS"), (std::vector<std::string>{"a1", "b2"}));
  // Two blocks after one "\n\n": both parsed and stripped.
  EXPECT_EQ(strip_priors_blocks_exact("  " + kBlockA + "\n\n" + kBlockB + "\n\nrest"), "rest");
  // After a single line feed: both parsed, only the first stripped.
  const std::string single = kBlockA + "\n" + kBlockB + "\n\nrest";
  EXPECT_EQ(parse_inherited_prior_ids(single), (std::vector<std::string>{"a1", "b2", "c3"}));
  // The lone line feed survives and the second block stays behind it, although its id c3 was
  // parsed above.
  EXPECT_EQ(strip_priors_blocks_exact(single), "\n" + kBlockB + "\n\nrest");
  // A block after other text is not leading.
  EXPECT_EQ(strip_priors_blocks_exact("hi " + kBlockA), "hi " + kBlockA);
  EXPECT_TRUE(parse_inherited_prior_ids("hi " + kBlockA).empty());
  // A block that never closes is not a block.
  EXPECT_EQ(strip_priors_blocks_exact("<tarnel-priors> open"), "<tarnel-priors> open");
  // "<tarnel-priorsX" is another tag (no word boundary).
  EXPECT_EQ(strip_priors_blocks_exact("<tarnel-priorsx></tarnel-priors>y"), "<tarnel-priorsx></tarnel-priors>y");
}

// A value is touched only if it contains the tag in lower case, but the match that follows ignores
// case. In messages.1 the lower-case tag at the end lets the value through, the upper-case block
// in front is removed, and the unclosed tag remains. In messages.0 nothing is in lower case, so
// the block stays.
TEST(PriorsFields, OnlyGatedValuesAreStripped) {
  json::Value flat = json::Value::object();
  flat["body.system"] = kBlockA + "\n\nS";
  flat["body.messages.0.content"] = "<TARNEL-PRIORS>x</TARNEL-PRIORS>tail";            // not gated
  flat["body.messages.1.content"] = "<TARNEL-PRIORS>x</TARNEL-PRIORS><tarnel-priors>";  // gated
  flat["body.n"] = 3;
  const auto stripped = strip_priors_from_flattened(flat);
  EXPECT_EQ(stripped.flattened["body.system"], "S");
  EXPECT_EQ(stripped.flattened["body.messages.0.content"], flat["body.messages.0.content"]);
  EXPECT_EQ(stripped.flattened["body.messages.1.content"], "<tarnel-priors>");
  EXPECT_EQ(stripped.flattened["body.n"], 3);
  // Only the system text contributes ids, as the block stripped from messages.1 contains just "x".
  EXPECT_EQ(stripped.inherited_prior_ids, (std::vector<std::string>{"a1", "b2"}));
}

// Keys are grouped by the pattern they match, and list positions inside a group compare as
// numbers. So messages.9 comes before messages.10, while messages.1.content.0.text follows both
// because it belongs to a later group.
TEST(PriorsFields, KeysGroupByPatternInKeyOrder) {
  json::Value flat = json::Value::object();
  flat["body.messages.10.content"] = "ten";
  flat["body.messages.1.content.0.text"] = "row 7";
  flat["body.messages.9.content"] = "nine";
  flat["body.system.0.text"] = "x-anthropic-billing-header: abc";
  flat["body.messages.0.content.1.image_url.url"] = "http://i";
  flat["body.model"] = "m";
  EXPECT_EQ(extract_prompt_bearing_keys(flat, "claude_code.messages"),
            (std::vector<std::string>{"body.system.0.text", "body.messages.9.content", "body.messages.10.content",
                                      "body.messages.1.content.0.text"}));
  // For this api type the system text is left out of the content list although the prompt list has
  // it, and the image url appears only here. With httpx.Client.send the same system text comes
  // first.
  EXPECT_EQ(extract_content_bearing_keys(flat, "claude_code.messages"),
            (std::vector<std::string>{"body.messages.9.content", "body.messages.10.content",
                                      "body.messages.1.content.0.text", "body.messages.0.content.1.image_url.url"}));
  EXPECT_EQ(extract_content_bearing_keys(flat, "httpx.Client.send").front(), "body.system.0.text");
  // One pass gives the same two lists.
  for (const char* api : {"claude_code.messages", "httpx.Client.send"}) {
    const auto both = extract_bearing_pairs(flat, api);
    EXPECT_EQ(both.prompt, extract_prompt_bearing_pairs(flat, api));
    EXPECT_EQ(both.content, extract_content_bearing_pairs(flat, api));
  }
}

// Keys are told apart by their shape, list positions aside: the rows a key
// gets are those the patterns give it, whatever keys were seen before.
TEST(PriorsFields, KeysOfOneShapeShareTheirRowsOnlyWhenThePositionsAreDigits) {
  // The published patterns, matched directly, serve as the reference that the extraction must
  // agree with. RE2 objects cannot be copied, hence the pointers.
  std::vector<std::unique_ptr<RE2>> patterns;
  for (const auto& text : get_prompt_bearing_patterns()) patterns.push_back(std::make_unique<RE2>(text));
  const auto prompt_bearing = [&](const std::string& key) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& re) { return RE2::FullMatch(key, *re); });
  };
  // Real list positions are mixed with near misses: "1a", an empty part, "#", "x", and a digit
  // outside ASCII, which \d in RE2 does not match. A key shape that treated one of these as a
  // position would give the key rows it must not have.
  const std::vector<std::string> keys = {
      "body.messages.0.content", "body.messages.17.content", "messages.007.content", "body.messages.1a.content",
      "body.messages..content",  "body.messages.#.content",  "body.messages.\u0663.content",
      "body.messages.0.content.3.text", "body.messages.0.content.x.text", "contents.12.parts.0.text",
      "system.5.text", "system.five.text", "body.input", "input.0", "input.0.content", "0.messages.0.content",
      "body.messages.0.content.0.image_url.url", "body.messages.0.content.0"};
  // Twice, so that the second pass meets every shape already seen.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& key : keys) {
      // One key per object makes the result size either 0 or 1, so a wrong answer points to this
      // key.
      json::Value flat = json::Value::object();
      flat[key] = "v";
      EXPECT_EQ(extract_prompt_bearing_keys(flat, "httpx.Client.send").size(), prompt_bearing(key) ? 1u : 0u) << key;
    }
  }
}

TEST(PriorsFields, KeyOrderIsTotal) {
  std::vector<std::string> keys{"a.10", "a.9", "a.b", "a", "a.9.x", "a.09", "b"};
  std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return key_less(x, y); });
  // Numeric parts compare by value, so a.9 comes before a.10, and they sort ahead of text such as
  // a.b. Equal values still need a fixed order: a.09 comes before a.9. A key also precedes its own
  // extensions.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a.09", "a.9", "a.9.x", "a.10", "a.b", "b"}));
  // std::sort requires that no key be less than itself.
  EXPECT_FALSE(key_less("a.1", "a.1"));
}

TEST(PriorsFields, PatternListsForTheInterface) {
  EXPECT_EQ(get_prompt_bearing_patterns().size(), 10u);
  EXPECT_EQ(get_system_prompt_bearing_patterns(),
            (std::vector<std::string>{R"(^(?:body\.)?system$)", R"(^(?:body\.)?system\.\d+\.text$)",
                                      R"(^(?:body\.)?system_instruction\.parts\.\d+\.text$)",
                                      R"(^(?:body\.)?systemInstruction\.parts\.\d+\.text$)"}));
}

}  // namespace
}  // namespace tarnel::priors_fields

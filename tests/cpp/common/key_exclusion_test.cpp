/*
 * Tests lists of regular expressions that decide which payload keys are excluded. A list is parsed
 * from a JSON array of entries, each with a pattern and optional flags, and a fault in any entry
 * raises ExcludePatternsError. The packaged list is checked through should_exclude_key, other
 * lists through texts written here.
 */
#include "common/key_exclusion.hpp"

#include <gtest/gtest.h>

namespace tarnel::payload {
namespace {

TEST(KeyExclusion, PackagedListCompilesWithRe2) {
  const KeyExclusionList& list = compiled_to_show_exclude_patterns();
  EXPECT_FALSE(list.patterns().empty());
  EXPECT_TRUE(should_exclude_key("body.tools.0.name"));
  EXPECT_FALSE(should_exclude_key("body.messages.0.content"));
}

TEST(KeyExclusion, MatchesFromTheFirstCharacterOnly) {
  const auto list = KeyExclusionList::parse(R"([{"pattern": "tools\\."}, {"pattern": "secret", "flags": "i"}])");
  EXPECT_TRUE(list.excludes("tools.0"));
  EXPECT_TRUE(list.excludes("tools.0.name.more"));
  // A pattern is anchored at the start of the key but not at its end, so "tools.0.name.more"
  // matches above while "body.tools.0" does not.
  EXPECT_FALSE(list.excludes("body.tools.0"));
  EXPECT_TRUE(list.excludes("SECRET_key"));
  EXPECT_FALSE(list.excludes("my_secret"));
  EXPECT_FALSE(KeyExclusionList::parse("[]").excludes("anything"));
}

TEST(KeyExclusion, RefusesABadFileNamingTheEntry) {
  // Each bad text is paired with a part of its expected message. Entries are numbered from zero,
  // and the lookbehind in the last one fails because RE2 does not support it.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "is not valid JSON"},
      {R"({"pattern": "a"})", "must hold a JSON array"},
      {R"(["a"])", "entry 0 is not an object"},
      {R"([{"pattern": "a"}, {"flags": "i"}])", "entry 1 has no text member 'pattern'"},
      {R"([{"pattern": 5}])", "entry 0 has no text member 'pattern'"},
      {R"([{"pattern": "a", "flags": "im"}])", "the only flag letter is 'i'"},
      {R"([{"pattern": "a", "flags": null}])", "flags that are not text"},
      {R"([{"pattern": "a", "note": "x"}])", "unknown member 'note'"},
      {R"([{"pattern": "(a"}])", "entry 0: pattern '(a' does not compile"},
      {R"([{"pattern": "(?<=a)b"}])", "does not compile"},
  };
  for (const auto& [text, message] : cases) {
    try {
      KeyExclusionList::parse(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ExcludePatternsError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace tarnel::payload

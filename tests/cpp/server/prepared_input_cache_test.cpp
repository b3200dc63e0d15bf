/*
 * Holds prepared readings by call id until they are taken, and gives one back only when the text
 * offered equals the text it was remembered with. The tests pair remember and take on a cache of
 * two entries, checking results by null or not null.
 */
#include "server/internal_api/prepared_input_cache.hpp"

#include <gtest/gtest.h>

namespace tarnel::server {
namespace {

// Stores the text in api_type as a marker, so a test can tell which reading came back.
PreparedInputCache::Payload read_of(const std::string& text) {
  return std::make_shared<const PreparedInputReading>(PreparedInputReading{.api_type = text});
}

TEST(PreparedInputCache, HandsOutAReadingOnceAndOnlyForTheSameText) {
  PreparedInputCache cache(2);
  const std::string text = R"({"raw": {"a": 1}})";
  cache.remember("n1", text, read_of(text));
  EXPECT_EQ(cache.take("n1", R"({"raw": {"a": 2}})"), nullptr);  // other text: entry dropped
  EXPECT_EQ(cache.take("n1", text), nullptr);

  cache.remember("n1", text, read_of(text));
  const auto taken = cache.take("n1", text);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->api_type, text);
  EXPECT_EQ(cache.take("n1", text), nullptr);
  EXPECT_EQ(cache.take("unknown", text), nullptr);
}

TEST(PreparedInputCache, KeepsTheLatestPerCallAndDropsTheOldest) {
  PreparedInputCache cache(2);
  cache.remember("n1", "{}", read_of("{}"));
  cache.remember("n1", "[1]", read_of("[1]"));  // prepared again: replaces
  cache.remember("n2", "{}", read_of("{}"));
  // The old text misses and also removes n1, so the next remember puts n1 behind n2 in age and
  // makes n2 the oldest.
  EXPECT_EQ(cache.take("n1", "{}"), nullptr);
  cache.remember("n1", "[1]", read_of("[1]"));
  cache.remember("n3", "{}", read_of("{}"));  // full: n2 goes
  EXPECT_EQ(cache.take("n2", "{}"), nullptr);
  EXPECT_NE(cache.take("n1", "[1]"), nullptr);
  EXPECT_NE(cache.take("n3", "{}"), nullptr);
}

}  // namespace
}  // namespace tarnel::server

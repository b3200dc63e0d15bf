/*
 * Checks the parsing, display, serialising and merging of server-sent events against a shared
 * table of Python results. Most expected values are stored as dumped JSON text, so key order and
 * number format are compared along with the content. Further tests build their input in code: very
 * deep nesting, a very long stream and invalid UTF-8.
 */
#include "common/sse_events.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "support/fixtures.hpp"

namespace tarnel::sse {
namespace {

// EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each "="
// among the last two characters. "QQ==" reports 3 bytes, has 2 padding signs and leaves 1. The
// text must hold at least two characters.
std::string from_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  bytes.resize(static_cast<std::size_t>(written) - std::count(text.end() - 2, text.end(), '='));
  return bytes;
}

// Base64 lets a row carry bytes that JSON text cannot hold.
std::string body_of(const Value& item) {
  return item.contains("body") ? item["body"].get<std::string>() : from_base64(item["body_base64"].get<std::string>());
}

TEST(SseEvents, ParsesTheSharedTableAsPythonDoes) {
  const Value table = testing::load_fixture("sse_lists.json");
  // Without this an empty section would pass, as the loop would check nothing.
  ASSERT_FALSE(table["parse"].empty());
  for (const Value& item : table["parse"]) {
    const std::string name = item["name"].get<std::string>();
    const auto events = parse_sse_events(body_of(item));
    // A body that yields no event list is written as "null" in the table. Such a row has nothing
    // to display or serialise, so the loop moves on after this check.
    EXPECT_EQ(events ? json::dumps(*events) : "null", item["events"].get<std::string>()) << name;
    if (!events) continue;
    EXPECT_EQ(json::dumps(extract_sse_display_content(*events)), item["display"].get<std::string>()) << name;
    EXPECT_EQ(serialize_sse_events(*events), item["serialized"].get<std::string>()) << name;
  }
}

TEST(SseEvents, SerialisesAndMergesTheSharedTableAsPythonDoes) {
  const Value table = testing::load_fixture("sse_lists.json");
  for (const Value& item : table["serialize"]) {
    EXPECT_EQ(serialize_sse_events(json::parse_tolerant(item["events"].get<std::string>())), item["body"].get<std::string>())
        << item["name"].get<std::string>();
  }
  for (const Value& item : table["merge"]) {
    // Events and content are both stored as JSON text in the table and are parsed before the
    // merge.
    const Value merged = merge_sse_events_with_content(json::parse_tolerant(item["events"].get<std::string>()),
                                                       json::parse_tolerant(item["content"].get<std::string>()));
    EXPECT_EQ(json::dumps(merged), item["merged"].get<std::string>()) << item["name"].get<std::string>();
  }
}

// Data far deeper than the depth limit stays text instead of exhausting the
// stack; a huge body is parsed whole.
TEST(SseEvents, KeepsHostileDataAsText) {
  // 200000 opening brackets would need as many nested calls in a recursive parser.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto events = parse_sse_events("data: " + deep + "\n\n");
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)[0]["data"], deep);

  std::string body;
  for (int i = 0; i < 50000; ++i) body += "event: delta\ndata: {\"i\": " + std::to_string(i) + "}\n\n";
  const auto many = parse_sse_events(body);
  ASSERT_TRUE(many);
  // Fatal on purpose, because the next line reads index 49999.
  ASSERT_EQ(many->size(), 50000u);
  EXPECT_EQ((*many)[49999]["data"]["i"], 49999);
}

TEST(SseEvents, WritesInvalidUtf8InEventsWithReplacementCharacters) {
  // The byte \xc3 starts a two-byte sequence, but a newline follows. It becomes one replacement
  // character and the newline survives, so the data is still split into two data lines.
  const Value events = Value::array({Value{{"event", std::string("e\xff")}, {"data", std::string("a\xc3\nb")}}});
  EXPECT_EQ(serialize_sse_events(events), "event: e\xEF\xBF\xBD\r\ndata: a\xEF\xBF\xBD\r\ndata: b\r\n\r\n");
}

}  // namespace
}  // namespace tarnel::sse

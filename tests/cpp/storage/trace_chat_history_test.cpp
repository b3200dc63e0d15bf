/*
 * Checks two ways of handling the same chat history rules. The validator takes parsed JSON and
 * throws BadRequestError at the first bad message, while the reader of stored text answers bad
 * input with an empty array. Expected results are compared as whole JSON values, so a leftover key
 * fails a test.
 */
#include "storage/trace_chat_history.hpp"

#include <gtest/gtest.h>

#include "storage/errors.hpp"

namespace tarnel::storage {
namespace {

json::Value parse(const char* text) { return json::parse_tolerant(text); }

TEST(TraceChatHistory, ValidationKeepsRoleAndContentOnly) {
  EXPECT_EQ(validate_trace_chat_history(parse(R"([{"content": "hi", "role": "user", "extra": 1},
                                                 {"role": "assistant", "content": "yo"}])")),
            parse(R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": "yo"}])"));
}

TEST(TraceChatHistory, ValidationNamesTheFirstBadMessage) {
  // Message indexes count from zero. The last case has two faults, and message 0's content is
  // reported before message 1's role, which pins checking to list order. Roles are quoted as
  // Python's repr does: a missing one prints None, and an apostrophe switches to double quotes.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"role": "user"})", "Trace chat history must be a list."},
      {R"([{"role": "user", "content": "a"}, "text"])", "Trace chat message 1 must be an object."},
      {R"([{"role": "system", "content": "a"}])", "Trace chat message 0 has invalid role: 'system'."},
      {R"([{"content": "a"}])", "Trace chat message 0 has invalid role: None."},
      {R"([{"role": "it's", "content": "a"}])", "Trace chat message 0 has invalid role: \"it's\"."},
      {R"([{"role": "user", "content": 5}, {"role": "bad"}])", "Trace chat message 0 content must be a string."},
  };
  for (const auto& [history, message] : cases) {
    try {
      validate_trace_chat_history(parse(history));
      // Records a failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << history;
    } catch (const BadRequestError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(TraceChatHistory, OneBadStoredMessageEmptiesTheWholeHistory) {
  EXPECT_EQ(parse_stored_trace_chat_history(R"([{"role": "user", "content": "a", "x": 1}])"),
            parse(R"([{"role": "user", "content": "a"}])"));
  // The last entry starts with a valid message, which must be dropped too rather than returned as
  // a partial history.
  const std::vector<json::Value> unusable = {
      "", nullptr, "{not json", R"({"role": "user"})",
      R"([{"role": "user", "content": "a"}, {"role": "system", "content": "b"}])"};
  for (const json::Value& stored : unusable) {
    EXPECT_EQ(parse_stored_trace_chat_history(stored), json::Value::array()) << stored;
  }
}

}  // namespace
}  // namespace tarnel::storage

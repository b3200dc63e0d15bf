/*
 * Runs a table of recorded outputs through derive_token_counts and compares each result with the
 * expected pair of input and output counts. The rows fix the order of lookup: the content's usage
 * first, then its usageMetadata, then the stream's events. Input that cannot be read gives empty
 * counts, never an exception.
 */
#include "storage/token_counts.hpp"

#include <gtest/gtest.h>

namespace tarnel::storage {
namespace {

// expected holds the input count first, then the output count; name is printed when a row fails.
struct Case {
  const char* name;
  std::optional<std::string> output_json;
  TokenCounts expected;
};

constexpr auto none = std::nullopt;

TEST(TokenCounts, DerivedFromTheRecordedOutput) {
  // Both counts come from one naming scheme: with prompt_tokens 1 present, output_tokens 8 is
  // ignored and the output stays none. Reading is strict for text, so " 3 " gives 3 but "12.0"
  // gives none, while the number 12.9 is cut to 12. In a stream, 10 and 5 add up to 15 and the
  // "[DONE]" text is skipped; a final chunk with its own usage replaces the running output of 1
  // with 4.
  const std::vector<Case> cases = {
      {"openai usage", R"({"raw": {"content": {"usage": {"prompt_tokens": 12, "completion_tokens": 3}}}})", {12, 3}},
      {"anthropic usage, input only", R"({"raw": {"content": {"usage": {"input_tokens": 9}}}})", {9, none}},
      {"gemini usage metadata",
       R"({"raw": {"content": {"usageMetadata": {"promptTokenCount": 4, "candidatesTokenCount": 5}}}})", {4, 5}},
      {"first scheme present wins over later ones",
       R"({"raw": {"content": {"usage": {"prompt_tokens": 1, "input_tokens": 7, "output_tokens": 8}}}})", {1, none}},
      {"null counts fall through to the next scheme",
       R"({"raw": {"content": {"usage": {"prompt_tokens": null, "input_tokens": 7, "output_tokens": 8}}}})", {7, 8}},
      {"reals truncate, whole-number text reads",
       R"({"raw": {"content": {"usage": {"prompt_tokens": 12.9, "completion_tokens": " 3 "}}}})", {12, 3}},
      {"unreadable counts give none",
       R"({"raw": {"content": {"usage": {"prompt_tokens": "12.0", "completion_tokens": [1]}}}})", {none, none}},
      {"usage without counts falls to usageMetadata",
       R"({"raw": {"content": {"usage": {"prompt_tokens": "x"}, "usageMetadata": {"promptTokenCount": 2}}}})",
       {2, none}},
      {"stream: message_start inputs add up, message_delta outputs add up",
       R"({"raw": {"sse": {"events": [
           {"event": "message_start", "data": {"type": "message_start", "message": {"usage": {"input_tokens": 10}}}},
           {"data": {"type": "message_start", "message": {"usage": {"input_tokens": 5}}}},
           {"data": "[DONE]"},
           {"data": {"type": "message_delta", "usage": {"output_tokens": 7}}}]}}})",
       {15, 7}},
      {"stream: a last chunk's usage replaces the totals",
       R"({"raw": {"sse": {"events": [
           {"data": {"type": "message_delta", "usage": {"output_tokens": 1}}},
           {"data": {"choices": [], "usage": {"prompt_tokens": 20, "completion_tokens": 4}}}]}}})",
       {20, 4}},
      {"content usage decides before the stream",
       R"({"raw": {"content": {"usage": {"input_tokens": 3}},
                   "sse": {"events": [{"data": {"usage": {"input_tokens": 99}}}]}}})", {3, none}},
      {"raw that is not an object", R"({"raw": "text"})", {none, none}},
      {"not JSON", "{", {none, none}},
      {"no output", none, {none, none}},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_token_counts(c.output_json), c.expected) << c.name;
}

}  // namespace
}  // namespace tarnel::storage

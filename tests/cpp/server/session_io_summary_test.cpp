/*
 * Pins how a model's answer about a session's input or output becomes a short summary, and what
 * takes its place when the model gives none. The first three tests call the pieces directly:
 * tidying an answer, building a preview from the raw text, and cutting a long text for the prompt.
 * The last runs the whole path with a stub set through `set_structured_inference`, a setting
 * shared by later calls, so each new stub replaces the one before and the test ends by taking it
 * out.
 */
#include "server/runner_api/session_io_summary.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/unicode.hpp"

namespace tarnel::server::session_io {
namespace {

TEST(SessionIoSummary, NormalizesModelAnswers) {
  struct Case {
    std::string answer;
    std::string expected;
  } cases[] = {
      {"```text\nSummary: Fixed login error\n```", "Fixed login error"},
      {"\"Quoted answer\"", "Quoted answer"},
      {"  - output:   `a   b`  ", "a b"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    // Adds the raw answer to a failure message, since the four cases share one assertion.
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(normalize_session_io_summary(c.answer), c.expected);
  }
  std::string long_answer;
  for (int i = 0; i < 15; ++i) long_answer += "abcdefghi ";  // 150 characters
  const std::string cut = normalize_session_io_summary(long_answer);
  // Nine words of nine letters and the eight blanks between them: 81 + 8 = 89.
  EXPECT_EQ(cut.size(), 89u);  // nine whole words, cut at the last blank within 100
  EXPECT_EQ(cut.back(), 'i');
}

TEST(SessionIoSummary, FallbackPreview) {
  EXPECT_EQ(fallback_session_io_summary("input", " \n\t "), "Empty input value");
  EXPECT_EQ(fallback_session_io_summary("output", "```python\n```"), "Empty output value");
  const std::string thirty(30, 'x');
  EXPECT_EQ(fallback_session_io_summary("input", thirty), thirty);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  const std::string preview = fallback_session_io_summary("input", hundred);
  // Counted in characters, not bytes: 20 from the start, one ellipsis and 10 from the end make 31,
  // while the ellipsis alone takes three bytes in UTF-8.
  EXPECT_EQ(unicode::length(preview), 31u);
  EXPECT_EQ(preview, hundred.substr(0, 20) + "\u2026" + hundred.substr(90));
}

TEST(SessionIoSummary, LongTextIsCutForThePrompt) {
  const std::string text = std::string(6000, 'a') + std::string(6000, 'b');
  // Of 12000 characters the first and last 5000 stay, and the middle 2000 give way to the marker.
  EXPECT_EQ(cut_for_prompt(text), std::string(5000, 'a') + "\n\n[... content truncated ...]\n\n" + std::string(5000, 'b'));
  EXPECT_EQ(cut_for_prompt("short"), "short");
  const auto messages = build_summary_messages("output", "done");
  EXPECT_EQ(messages[1]["content"], "Output:\ndone");
}

TEST(SessionIoSummary, ModelAnswerOrPreview) {
  set_structured_inference([](const StructuredRequest& request) {
    EXPECT_EQ(request.tier, "ultra-cheap");
    return json::Value::parse(R"({"parsed": {"summary": "Summary: Tests pass"}})");
  });
  EXPECT_EQ(generate_session_io_summary("output", "all tests pass now"), "Tests pass");
  // An exception from the model call must not reach the caller; the preview stands in for the
  // summary.
  set_structured_inference([](const StructuredRequest&) -> json::Value { throw std::runtime_error("down"); });
  EXPECT_EQ(generate_session_io_summary("output", "all tests pass now"), "all tests pass now");
  set_structured_inference([](const StructuredRequest&) { return json::Value::parse(R"({"parsed": null})"); });
  EXPECT_EQ(generate_session_io_summary("input", "  "), "Empty input value");
  // With no inference function set, the value itself is the summary, as it is short enough to need
  // no cut.
  set_structured_inference(nullptr);
  EXPECT_EQ(generate_session_io_summary("input", "hello"), "hello");
}

}  // namespace
}  // namespace tarnel::server::session_io

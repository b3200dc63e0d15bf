/*
 * Checks the context renderer against the general JSON dumper: the same entries are built as a
 * JSON value, dumped in compact form and compared byte for byte.
 */
#include "common/retrieval_context.hpp"

#include <gtest/gtest.h>

#include "common/json_text.hpp"

namespace tarnel::retrieval_context {
namespace {

// The rendered context is the compact, non-ASCII-keeping JSON of the entries,
// escapes included.
TEST(RetrievalContext, RendersTheCompactFormOfItsEntries) {
  // Mixes a quote, line breaks, a tab, control characters, a slash and characters of two and four
  // UTF-8 bytes, so that each escaping choice shows.
  const std::vector<Entry> prefix = {{"body.system", "You \"help\".\n\ttab \u00e9 \U0001F600 \x01 \x7f /"}};
  const std::vector<Entry> suffix = {{"body.messages.0.content", "q\\a"}, {"k", ""}};
  json::Value expected = json::Value::object();
  for (const auto& [name, entries] : {std::pair{"prefix", &prefix}, std::pair{"suffix", &suffix}}) {
    expected[name] = json::Value::array();
    for (const auto& entry : *entries) expected[name].push_back({{"key", entry.key}, {"text", entry.text}});
  }
  EXPECT_EQ(render_structured_raw_context(prefix, suffix), json::dumps(expected, json::form_compact_unicode()));
  EXPECT_EQ(render_structured_raw_context({}, {}), R"({"prefix":[],"suffix":[]})");
}

}  // namespace
}  // namespace tarnel::retrieval_context

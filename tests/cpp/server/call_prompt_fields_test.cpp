/*
 * Tests of what is read out of a recorded call input: the part of a prompt that is new compared
 * with earlier calls of the run, and the text used for retrieval. Small helpers build input
 * envelopes and call rows, so most cases are pure functions from JSON text to JSON text. The last
 * test checks the reader that walks a view in place against the slower route of flattening,
 * stripping priors blocks and extracting pairs. It uses handwritten awkward views and thousands of
 * random ones.
 */
#include "server/internal_api/call_prompt_fields.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/dotted_keys.hpp"
#include "common/payload_view.hpp"
#include "common/priors_fields.hpp"

namespace tarnel::server {
namespace {

// An input envelope of a chat request with these message texts.
std::string chat_input(const std::vector<std::string>& messages, const std::string& system = "") {
  json::Value body = json::Value::object();
  body["model"] = "m";
  // Left out when empty, so a request without a system text has no body.system key at all.
  if (!system.empty()) body["system"] = system;
  body["messages"] = json::Value::array();
  for (const auto& text : messages) body["messages"].push_back({{"role", "user"}, {"content", text}});
  json::Value raw = json::Value::object();
  raw["url"] = "https://api.example/v1/messages";
  raw["body"] = body;
  return payload::input_envelope_json(raw, "httpx.Client.send");
}

json::Value llm_row(const std::string& input) {
  return {{"node_kind", "llm"}, {"input_json", input}, {"api_type", "httpx.Client.send"}};
}

// Keeps the order of the pairs, so comparing the result also checks the order in which the fields
// were read.
std::vector<std::string> keys_of(const std::string& suffix_json) {
  std::vector<std::string> keys;
  for (const auto& pair : json::parse_tolerant(suffix_json)) keys.push_back(pair["key"].get<std::string>());
  return keys;
}

TEST(CallPromptFields, SuffixStartsAfterTheLongestSharedPrefix) {
  const std::vector<std::string> all{"m1", "m2", "m3", "m4", "m5", "m6", "m7"};
  // The first n texts followed by one that differs, so first(2, "x") is m1, m2, x and shares
  // exactly two messages with the full conversation.
  const auto first = [&](std::size_t n, const std::string& tail) {
    std::vector<std::string> out(all.begin(), all.begin() + static_cast<long>(n));
    out.push_back(tail);
    return out;
  };
  // The rows share two, five and four messages with the full conversation. Five is the longest, so
  // the suffix starts at index 5 with m6. The tool row holds the whole conversation and would
  // leave the suffix empty if it counted.
  std::vector<json::Value> rows{llm_row(chat_input(first(2, "x"))), llm_row(chat_input(first(5, "y"))),
                                llm_row(chat_input(first(4, "z"))),
                                // Neither a tool row nor a row that is not JSON counts.
                                {{"node_kind", "tool"}, {"input_json", chat_input(all)}, {"api_type", "t"}},
                                llm_row("not json")};
  const std::string suffix = compute_prompt_suffix_json_for_run("run", chat_input(all), "httpx.Client.send", rows);
  EXPECT_EQ(keys_of(suffix), (std::vector<std::string>{"body.messages.5.content", "body.messages.6.content"}));
  EXPECT_EQ(suffix, R"([{"key": "body.messages.5.content", "value": "m6"}, {"key": "body.messages.6.content", "value": "m7"}])");
  // This input equals the third row, so nothing in it is new.
  EXPECT_EQ(compute_prompt_suffix_json_for_run("run", chat_input(first(4, "z")), "httpx.Client.send", rows), "[]");
}

TEST(CallPromptFields, InjectedBlocksDoNotCountAsNewContent) {
  const std::string block = "<tarnel-priors>\n<!-- {\"priors\":[{\"prior_id\":\"p1\"}]} -->\nx\n</tarnel-priors>";
  // The new input puts a priors block before the same system text. With the block and the blank
  // line after it stripped, the system text and "q" match this row, which leaves just the second
  // message. Otherwise the mismatch would begin at the system text.
  std::vector<json::Value> rows{llm_row(chat_input({"q"}, "You help."))};
  const std::string suffix =
      compute_prompt_suffix_json_for_run("run", chat_input({"q", "q2"}, block + "\n\nYou help."), "httpx.Client.send", rows);
  EXPECT_EQ(keys_of(suffix), (std::vector<std::string>{"body.messages.1.content"}));
}

TEST(CallPromptFields, RetrievalInputHoldsAllContentAsSuffix) {
  // No earlier rows are passed in, so the prefix is empty. The output is compact JSON with the key
  // "text" where the run suffix has "value", and the accented letter is written as it is, not
  // escaped.
  EXPECT_EQ(compute_llm_call_retrieval_input_json(chat_input({"h\u00e9llo"}, "sys"), "httpx.Client.send"),
            "{\"prefix\":[],\"suffix\":[{\"key\":\"body.system\",\"text\":\"sys\"},"
            "{\"key\":\"body.messages.0.content\",\"text\":\"h\u00e9llo\"}]}");
}

TEST(CallPromptFields, InputThatIsNotAnEnvelopeFails) {
  // Readable JSON of the wrong shape, here a list and an object holding nothing but to_show,
  // raises RecordedInputError. Text that is not JSON raises the parser's own error instead.
  EXPECT_THROW(compute_llm_call_retrieval_input_json("[1]", "httpx.Client.send"), RecordedInputError);
  EXPECT_THROW(compute_llm_call_retrieval_input_json("{\"to_show\": {}}", "httpx.Client.send"), RecordedInputError);
  EXPECT_THROW(compute_prompt_suffix_json_for_run("r", "{oops", "httpx.Client.send", {}), json::ParseError);
}

// The pairs of a view read in place are those of its flattened copy: views
// with dotted keys that collide once split, keys out of order, priors blocks,
// lists inside lists, and random mixtures of them.
class RandomView {
 public:
  explicit RandomView(unsigned seed) : rng_(seed) {}

  json::Value map(int depth) {
    // Dotted keys such as "body.messages" can flatten to the same path as nested maps. "01" beside
    // "1", "10" and the empty key test how path segments are told apart and ordered.
    static const std::vector<std::string> keys = {"body", "messages", "content", "0", "1", "10", "system", "text",
                                                  "input", "body.messages", "messages.0", "content.0.text",
                                                  "body.system", "image_url.url", "", "role", "parts", "01"};
    json::Value out = json::Value::object();
    const int count = pick(0, 4);
    // A key drawn twice is overwritten, so the map may end up with fewer entries than count.
    for (int i = 0; i < count; ++i) out[keys[pick(0, static_cast<int>(keys.size()) - 1)]] = value(depth + 1);
    return out;
  }

  json::Value value(int depth) {
    // Draws 0 to 2 nest further and 3 to 6 are leaves. Below depth 5 only leaves can be drawn,
    // which bounds the recursion.
    switch (depth > 5 ? pick(3, 6) : pick(0, 6)) {
      case 0:
      case 1: return map(depth);
      case 2: {
        json::Value list = json::Value::array();
        const int count = pick(0, 3);
        for (int i = 0; i < count; ++i) list.push_back(value(depth + 1));
        return list;
      }
      case 3: return 7;
      // The text after the block varies, so a comparison also shows whether the remainder survives
      // the stripping unchanged.
      case 4: return "<tarnel-priors>\nx\n</tarnel-priors>\n\nafter " + std::to_string(pick(0, 9));
      default: return "t" + std::to_string(pick(0, 99));
    }
  }

  // Both ends are included. How a distribution maps its draws is up to the standard library, so a
  // seed may give other views elsewhere; the comparison does not depend on particular ones.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(CallPromptFields, PairsReadInPlaceAreThoseOfTheFlattenedView) {
  // The reference route, with its steps in the order that matters: flatten the view, strip the
  // priors blocks, then pick out the pairs.
  const auto expected = [](const json::Value& view, std::string_view api_type) {
    const auto flat = priors_fields::strip_priors_from_flattened(payload::flatten_complete_to_show(view));
    return priors_fields::extract_bearing_pairs(flat.flattened, api_type);
  };
  const auto check = [&](const json::Value& view) {
    // Prints the view with any failure inside this scope, since a random view could not be
    // recognised from the differing pairs alone.
    SCOPED_TRACE(json::dumps(view));
    for (const char* api_type : {"httpx.Client.send", "claude_code.messages"}) {
      const auto want = expected(view, api_type);
      const CleanedInput got = clean_recorded_view(view, api_type);
      // A failing ASSERT leaves just this lambda, so the test goes on with the next view.
      ASSERT_EQ(got.content_pairs, want.content);
      ASSERT_EQ(got.prompt_pairs, want.prompt);
    }
  };
  const json::Value chat = json::parse_tolerant(chat_input({"m1", "m2"}, "sys"))["to_show"];
  check(chat);
  // Both keys lead to body.messages.0.content. The next view makes the same collision with the
  // dotted key written last, so that either order of precedence is covered.
  check(json::parse_tolerant(R"({"body.messages": [{"content": "a"}], "body": {"messages": [{"content": "b"}]}})"));
  check(json::parse_tolerant(R"({"body": {"messages": [{"content": "b"}]}, "body.messages.0.content": "a"})"));
  // Index 10 is written before 9 and sorts before it as text, so this tells numeric order from
  // text order.
  check(json::parse_tolerant(R"({"body.messages.10.content": "ten", "body.system": "s", "body.messages.9.content": "nine"})"));
  check(json::parse_tolerant(R"({"messages": [{"content.0.text": "x", "content": [{"text": "y"}]}], "": {"system": "z"}})"));
  check(json::parse_tolerant(R"({"messages": [[{"content": "deep"}]], "system": "x-anthropic-billing-header: 1"})"));
  check(json::parse_tolerant(R"({"body.system.0.text": "x-anthropic-billing-header: 1", "body.system": {}})"));
  // A list, a null and a bare string: the view need not be an object.
  check(json::parse_tolerant(R"([{"content": "a list view"}])"));
  check(json::Value());
  check("just text");
  json::Value deep = "bottom";
  // Eighty maps inside one another, far deeper than the random views go.
  for (int i = 0; i < 80; ++i) deep = json::Value{{"system", deep}};
  check(deep);
  // Counts the views that yield any content pairs. Without such a floor the loop could pass by
  // comparing empty results with each other.
  std::size_t with_pairs = 0;
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    RandomView random(seed);
    const json::Value view = random.map(0);
    check(view);
    with_pairs += expected(view, "httpx.Client.send").content.empty() ? 0 : 1;
  }
  EXPECT_GT(with_pairs, 300u);  // the random views do reach the prompt fields
}

}  // namespace
}  // namespace tarnel::server

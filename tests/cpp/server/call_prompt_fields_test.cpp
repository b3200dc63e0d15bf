#include "server/internal_api/call_prompt_fields.hpp"

#include <gtest/gtest.h>

#include "common/payload_view.hpp"

namespace tarnel::server {
namespace {

// An input envelope of a chat request with these message texts.
std::string chat_input(const std::vector<std::string>& messages, const std::string& system = "") {
  json::Value body = json::Value::object();
  body["model"] = "m";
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

std::vector<std::string> keys_of(const std::string& suffix_json) {
  std::vector<std::string> keys;
  for (const auto& pair : json::parse_tolerant(suffix_json)) keys.push_back(pair["key"].get<std::string>());
  return keys;
}

TEST(CallPromptFields, SuffixStartsAfterTheLongestSharedPrefix) {
  const std::vector<std::string> all{"m1", "m2", "m3", "m4", "m5", "m6", "m7"};
  const auto first = [&](std::size_t n, const std::string& tail) {
    std::vector<std::string> out(all.begin(), all.begin() + static_cast<long>(n));
    out.push_back(tail);
    return out;
  };
  std::vector<json::Value> rows{llm_row(chat_input(first(2, "x"))), llm_row(chat_input(first(5, "y"))),
                                llm_row(chat_input(first(4, "z"))),
                                // Neither a tool row nor a row that is not JSON counts.
                                {{"node_kind", "tool"}, {"input_json", chat_input(all)}, {"api_type", "t"}},
                                llm_row("not json")};
  const std::string suffix = compute_prompt_suffix_json_for_run("run", chat_input(all), "httpx.Client.send", rows);
  EXPECT_EQ(keys_of(suffix), (std::vector<std::string>{"body.messages.5.content", "body.messages.6.content"}));
  EXPECT_EQ(suffix, R"([{"key": "body.messages.5.content", "value": "m6"}, {"key": "body.messages.6.content", "value": "m7"}])");
  EXPECT_EQ(compute_prompt_suffix_json_for_run("run", chat_input(first(4, "z")), "httpx.Client.send", rows), "[]");
}

TEST(CallPromptFields, InjectedBlocksDoNotCountAsNewContent) {
  const std::string block = "<tarnel-priors>\n<!-- {\"priors\":[{\"prior_id\":\"p1\"}]} -->\nx\n</tarnel-priors>";
  std::vector<json::Value> rows{llm_row(chat_input({"q"}, "You help."))};
  const std::string suffix =
      compute_prompt_suffix_json_for_run("run", chat_input({"q", "q2"}, block + "\n\nYou help."), "httpx.Client.send", rows);
  EXPECT_EQ(keys_of(suffix), (std::vector<std::string>{"body.messages.1.content"}));
}

TEST(CallPromptFields, RetrievalInputHoldsAllContentAsSuffix) {
  EXPECT_EQ(compute_llm_call_retrieval_input_json(chat_input({"h\u00e9llo"}, "sys"), "httpx.Client.send"),
            "{\"prefix\":[],\"suffix\":[{\"key\":\"body.system\",\"text\":\"sys\"},"
            "{\"key\":\"body.messages.0.content\",\"text\":\"h\u00e9llo\"}]}");
}

TEST(CallPromptFields, InputThatIsNotAnEnvelopeFails) {
  EXPECT_THROW(compute_llm_call_retrieval_input_json("[1]", "httpx.Client.send"), RecordedInputError);
  EXPECT_THROW(compute_llm_call_retrieval_input_json("{\"to_show\": {}}", "httpx.Client.send"), RecordedInputError);
  EXPECT_THROW(compute_prompt_suffix_json_for_run("r", "{oops", "httpx.Client.send", {}), json::ParseError);
}

}  // namespace
}  // namespace tarnel::server

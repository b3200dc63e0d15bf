// Node names, labels, kinds, providers and node errors of recorded calls.
#include <gtest/gtest.h>

#include "server/recording/node_error.hpp"
#include "server/recording/node_semantics.hpp"
#include "server/recording/wrapped_payload.hpp"

namespace tarnel::server::recording {
namespace {

using json::Value;

// Uses the same value for both views, as these tests are not about telling them apart.
std::string envelope(const Value& raw) { return json::dumps(Value{{"raw", raw}, {"to_show", raw}}); }

TEST(WrappedPayload, ReadsEnvelopesAndAnythingElse) {
  EXPECT_EQ(load_wrapped_payload(std::nullopt).raw, Value::object());
  EXPECT_EQ(load_wrapped_payload("not json").to_show, Value::object());
  // Valid JSON that is not an envelope is itself taken as the raw payload, as is the object
  // without a "raw" key further down.
  EXPECT_EQ(load_wrapped_payload("[1]").raw, Value::array({1}));
  const auto only_raw = load_wrapped_payload(R"({"raw": {"a": 1}})");
  EXPECT_EQ(only_raw.to_show, (Value{{"a", 1}}));
  // An explicit null is kept, whereas a missing to_show falls back to raw. The reader has to test
  // for the key and not for a null value.
  const auto null_view = load_wrapped_payload(R"({"raw": {"a": 1}, "to_show": null})");
  EXPECT_TRUE(null_view.to_show.is_null());
  EXPECT_EQ(load_wrapped_payload(R"({"b": 2})").raw, (Value{{"b", 2}}));
}

// Pairs one recorded input with the node name and kind expected for its API type.
struct NamingCase {
  const char* api_type;
  Value raw;
  const char* name;
  const char* kind;
};

TEST(NodeSemantics, NamesAndKindsByApiType) {
  // Names come from the body's model or from the URL: "/models/gemini-2.0-flash:generateContent"
  // gives the part before the colon, and a "/model/…/converse-stream" path gives the decoded
  // segment, so "%3A0" becomes ":0". Empty tool names fall through to the next candidate, and an
  // HTTP call with no model is named by its URL. The kind depends on both API type and URL: an
  // embeddings URL makes a requests call a tool, but claude_code.messages remains an llm.
  const std::vector<NamingCase> cases = {
      {"httpx.Client.send", {{"url", "https://api.openai.com/v1/chat/completions"}, {"body", {{"model", "openai/gpt-4o"}}}},
       "openai/gpt-4o", "llm"},
      {"httpx.Client.send",
       {{"url", "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:generateContent"}},
       "gemini-2.0-flash", "llm"},
      {"urllib3.HTTPConnectionPool.urlopen",
       {{"url", "https://bedrock-runtime.us-east-1.amazonaws.com"},
        {"path", "/model/us.anthropic.claude-3-5-sonnet-20241022-v2%3A0/converse-stream"}},
       "us.anthropic.claude-3-5-sonnet-20241022-v2:0", "llm"},
      {"requests.Session.send", {{"url", "https://api.openai.com/v1/embeddings"}}, "https://api.openai.com/v1/embeddings",
       "tool"},
      {"MCP.ClientSession.send_request", {{"root", {{"method", "tools/call"}, {"params", {{"name", "search"}}}}}},
       "search", "mcp"},
      {"MCP.ClientSession.send_request", {{"params", {}}}, "No Label", "mcp"},
      {"claude_code.tool", {{"type", "redacted_llm"}, {"tool_name", "Bash"}}, "Redacted Reasoning", "tool"},
      {"claude_code.tool", {{"tool_name", ""}, {"model", "claude-x"}}, "claude-x", "tool"},
      {"tarnel.trace", {{"qualified_tool_name", ""}, {"tool_name", "fetch"}}, "fetch", "tool"},
      {"langchain_core.tools.BaseTool.run", {{"qualified_tool_name", "pkg.fetch"}}, "pkg.fetch", "tool"},
      {"claude_code.messages", {{"url", "https://api.anthropic.com/v1/embed"}}, "https://api.anthropic.com/v1/embed",
       "llm"},
      {"httpx.Client.send", "not an object", "No Label", "llm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api_type) + " " + c.raw.dump());
    const std::string input = envelope(c.raw);
    EXPECT_EQ(get_node_name_from_input(input, c.api_type), c.name);
    EXPECT_EQ(get_node_kind_from_input(input, c.api_type), c.kind);
  }
  // Input that cannot be parsed gives the fallback name instead of an exception.
  EXPECT_EQ(get_node_name_from_input("not json", "httpx.Client.send"), "No Label");
  EXPECT_EQ(get_node_label_from_input("not json", "httpx.Client.send"), "No Label");
}

TEST(NodeSemantics, LabelsUseTheShortModelName) {
  // The label drops the "openai/" prefix and formats the rest, while the node name keeps the model
  // string whole.
  const std::string input = envelope({{"body", {{"model", "openai/gpt-4o-mini"}}}});
  EXPECT_EQ(get_node_label_from_input(input, "httpx.Client.send"), "GPT-4o Mini");
}

TEST(NodeSemantics, ProvidersFromApiTypeModelAndUrl) {
  // The API type outranks the model: together.chat stays "together_ai" although the model is a
  // Claude one. For plain HTTP calls the host decides, with localhost giving "local". An unknown
  // host, or a model without a URL, gives an empty string while no detector is installed.
  const std::vector<std::tuple<const char*, Value, const char*>> cases = {
      {"together.chat", {{"body", {{"model", "claude-3"}}}}, "together_ai"},
      {"claude_code.tool", {{"tool_name", "Bash"}}, "anthropic"},
      {"google.adk.tools.BaseTool.run", {{"tool_name", "x"}}, "gemini"},
      {"openai_agents.FunctionTool.run", {{"tool_name", "x"}}, "openai"},
      {"httpx.Client.send", {{"url", "https://api.anthropic.com/v1/messages"}}, "anthropic"},
      {"httpx.Client.send", {{"url", "https://bedrock-runtime.us-east-1.amazonaws.com/model/x/invoke"}}, "bedrock"},
      {"httpx.Client.send", {{"url", "http://localhost:8000/v1/chat"}, {"body", {{"model", "my-model"}}}}, "local"},
      {"httpx.Client.send", {{"url", "https://llm.internal.example/v1"}, {"body", {{"model", "my-model"}}}}, ""},
      {"httpx.Client.send", {{"body", {{"model", "gpt-4o"}}}}, ""},
  };
  for (const auto& [api_type, raw, provider] : cases) {
    EXPECT_EQ(detect_model_provider(api_type, envelope(raw)), provider) << api_type << " " << raw.dump();
  }
}

TEST(NodeSemantics, AnInstalledProviderDetectionIsConsultedAndItsFailuresIgnored) {
  // Covers three outcomes of a detector: a known provider, a name that is not a provider, and an
  // exception.
  set_provider_detector([](std::string_view model) -> std::optional<std::string> {
    if (model == "boom") throw std::runtime_error("detection failed");
    if (model == "made-up") return std::string("not_a_vendor");
    return std::string("cohere");
  });
  const auto provider = [](const char* model) {
    // The URL points to OpenAI, so "openai" in a result means that the detector's answer was
    // discarded and the URL was used.
    return detect_model_provider("httpx.Client.send",
                                 envelope({{"url", "https://api.openai.com/v1"}, {"body", {{"model", model}}}}));
  };
  EXPECT_EQ(provider("command-r"), "cohere");
  EXPECT_EQ(provider("made-up"), "openai");
  EXPECT_EQ(provider("boom"), "openai");
  // The detector is shared by the whole process. Left installed, it would also answer in the other
  // tests that expect detection without one.
  set_provider_detector(nullptr);
}

TEST(NodeErrors, ReadFromOutputsByApiType) {
  const auto error = [](const char* api_type, const Value& raw) { return extract_node_error_from_output(envelope(raw), api_type); };

  const auto http = error("httpx.Client.send", {{"status_code", 404}, {"reason_phrase", "Not Found"}, {"content", "nope"}});
  ASSERT_TRUE(http);
  // The keys come out in alphabetical order, and the status code is given as the string "404" in
  // type.
  EXPECT_EQ(node_error_json(*http),
            "{\"details\": {\"body\": \"nope\"}, \"kind\": \"http_error\", \"message\": \"HTTP 404: Not Found\", "
            "\"source\": \"httpx.Client.send\", \"type\": \"404\"}");

  // The aiohttp recording names its code "status" instead of "status_code". With no reason the
  // message is just "HTTP 500", and with no body the details are empty.
  const auto aiohttp = error("aiohttp.ClientSession._request", {{"status", 500}});
  ASSERT_TRUE(aiohttp);
  EXPECT_EQ((*aiohttp)["message"], "HTTP 500");
  EXPECT_EQ((*aiohttp)["details"], Value::object());
  const auto stream = error("aiohttp.ClientSession._request",
                            {{"status", 200}, {"error", {{"message", "overloaded"}, {"type", "overloaded_error"}}}});
  // A status of 200 does not rule out an error: an error object recorded beside it counts as a
  // stream error and supplies the type and message.
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)["kind"], "stream_error");
  EXPECT_EQ((*stream)["type"], "overloaded_error");
  const auto incomplete = error("aiohttp.ClientSession._request", {{"incomplete_details", {{"reason", "max_tokens"}}}});
  ASSERT_TRUE(incomplete);
  // With no error object and no message, the reason of the incomplete details becomes the message.
  EXPECT_EQ((*incomplete)["message"], "max_tokens");
  // An error answer let go unread (as SDKs do with a 429) is an HTTP error, not an abandoned stream.
  const auto released = error("aiohttp.ClientSession._request",
                              {{"status", 429},
                               {"reason", "Too Many Requests"},
                               {"incomplete_details", {{"reason", "stream_abandoned"}, {"message", "Stream closed before EOF."}}}});
  ASSERT_TRUE(released);
  EXPECT_EQ((*released)["kind"], "http_error");
  EXPECT_EQ((*released)["message"], "HTTP 429: Too Many Requests");
  EXPECT_EQ((*released)["type"], "429");

  // A body whose read failed is marked alike by every HTTP library's recording.
  const Value broken = {{"status_code", 200},
                        {"error", {{"type", "RemoteProtocolError"}, {"message", "peer closed connection"}}},
                        {"incomplete_details", {{"reason", "stream_error"}, {"message", "Stream read failed before EOF."}}}};
  // The recording has both an error object and incomplete details. The expected values show that
  // the error object wins, for all three API types.
  for (const char* api_type : {"httpx.Client.send", "httpx.AsyncClient.send", "requests.Session.send"}) {
    const auto read_failed = error(api_type, broken);
    ASSERT_TRUE(read_failed) << api_type;
    EXPECT_EQ((*read_failed)["kind"], "stream_error");
    EXPECT_EQ((*read_failed)["type"], "RemoteProtocolError");
    EXPECT_EQ((*read_failed)["message"], "peer closed connection");
  }
  // An error inside the content is part of the answer's body and does not make a 200 call fail.
  EXPECT_FALSE(error("httpx.Client.send", {{"status_code", 200}, {"content", {{"error", {{"message", "in the body"}}}}}}));

  const auto proxy = error("claude_code.messages", {{"_status_code", 429}, {"_headers", {}}, {"error", "slow down"}});
  ASSERT_TRUE(proxy);
  // The status and header entries with a leading underscore are left out of the body, so the
  // details contain just what was answered.
  EXPECT_EQ((*proxy)["details"], (Value{{"body", {{"error", "slow down"}}}}));
  EXPECT_EQ((*proxy)["message"], "HTTP 429");

  const auto mcp = error("MCP.ClientSession.send_request", {{"isError", true}});
  ASSERT_TRUE(mcp);
  // A failed MCP result with no text gets a fixed message, and its type stays null.
  EXPECT_EQ((*mcp)["message"], "Execution error");
  EXPECT_TRUE((*mcp)["type"].is_null());
  EXPECT_EQ((*mcp)["kind"], "returned_error");

  const auto tool = error("tarnel.trace", {{"status", "error"}, {"error_type", "ValueError"}, {"message", "bad"}});
  ASSERT_TRUE(tool);
  // The tool output has no error_message, so its "message" entry is used instead.
  EXPECT_EQ((*tool)["message"], "bad");
  EXPECT_EQ((*tool)["type"], "ValueError");
  EXPECT_EQ((*tool)["details"]["status"], "error");

  // The near misses: 399 lies just below the error range, a status given as a string is not a
  // number, 1 is not the boolean true, a raw string has no fields to read, and an unknown API type
  // has no rule for its status code.
  EXPECT_FALSE(error("httpx.Client.send", {{"status_code", 399}}));
  EXPECT_FALSE(error("httpx.Client.send", {{"status_code", "500"}}));
  EXPECT_FALSE(error("MCP.ClientSession.send_request", {{"isError", 1}}));
  EXPECT_FALSE(extract_node_error_from_output(json::dumps(Value{{"raw", "error"}}), "tarnel.trace"));
  EXPECT_FALSE(error("some.other.api", {{"status_code", 500}}));
}

TEST(NodeErrors, ExceptionsNameTheirType) {
  // An exception with an empty message uses its type name, so the message is never blank here.
  EXPECT_EQ(node_error_json(exception_to_node_error("ConnectError", "", "httpx.Client.send")),
            "{\"details\": {}, \"kind\": \"exception\", \"message\": \"ConnectError\", \"source\": "
            "\"httpx.Client.send\", \"type\": \"ConnectError\"}");
  EXPECT_EQ(exception_to_node_error("TimeoutError", "took too long", "x")["message"], "took too long");
}

}  // namespace
}  // namespace tarnel::server::recording

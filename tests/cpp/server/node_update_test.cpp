// The add-node message of a finalized call.
#include <gtest/gtest.h>

#include "server/graph/incoming_node.hpp"
#include "server/recording/node_update.hpp"

namespace tarnel::server::recording {
namespace {

using json::Value;

// Packs the two views of a payload into the JSON text that a request carries. The cases below give
// them different contents, so the results show which view a field came from.
std::string envelope(const Value& raw, const Value& to_show) { return json::dumps(Value{{"raw", raw}, {"to_show", to_show}}); }

TEST(NodeUpdate, BuildsTheMessageWithInferredEdges) {
  auto matcher = make_edge_matcher();
  const Value body = {{"model", "openai/gpt-4o"}, {"messages", {{{"role", "user"}, {"content", "Caf\u00e9 question"}}}}};
  // The fields go by position: run id, node id, input, output, API type, stack trace, latency,
  // error JSON and node kind. The last two stay empty here, so kind and status have to come from
  // the payloads.
  NodeUpdateRequest first{"run-1", "n1", envelope({{"url", "https://api.openai.com/v1/chat/completions"}, {"body", body}}, {{"body", body}}),
                          envelope({{"status_code", 200}}, {{"content", "the answer is forty two exactly"}}),
                          "httpx.Client.send", "trace", 1.25, std::nullopt, std::nullopt};
  // Both requests must go through this one matcher, in this order: the second call's edge can be
  // found only once the first call's output is known to it.
  const Value message = build_graph_node_update(*matcher, first);
  EXPECT_EQ(message["type"], "add_node");
  EXPECT_EQ(message["run_id"], "run-1");
  EXPECT_EQ(message["incoming_edges"], Value::array());
  const Value& node = message["node"];
  // The text comes from to_show, so the URL in raw is absent. Keys keep their insertion order and
  // the accented letter is written as an ASCII escape.
  EXPECT_EQ(node["input"], "{\"body\": {\"model\": \"openai/gpt-4o\", \"messages\": [{\"role\": \"user\", "
                           "\"content\": \"Caf\\u00e9 question\"}]}}");
  EXPECT_EQ(node["output"], "{\"content\": \"the answer is forty two exactly\"}");
  EXPECT_EQ(node["label"], "GPT-4o");
  EXPECT_EQ(node["raw_node_name"], "openai/gpt-4o");
  EXPECT_EQ(node["node_kind"], "llm");
  EXPECT_EQ(node["status"], "success");
  EXPECT_EQ(node["error_message"], nullptr);
  EXPECT_EQ(node["latency_seconds"], 1.25);
  EXPECT_EQ(node["stack_trace"], "trace");
  // The node reads back as an IncomingNode for the graph.
  EXPECT_EQ(graph::IncomingNode::from_dict(node).uuid, "n1");

  // The tool input repeats n1's output word for word, and that shared text is what produces the
  // edge from n1.
  const Value tool_input = {{"tool_name", "lookup"}, {"tool_input", "the answer is forty two exactly"}};
  NodeUpdateRequest second{"run-1", "n2", envelope(tool_input, tool_input),
                           envelope({{"status", "error"}, {"error_type", "KeyError"}, {"error_message", "missing"}},
                                    {{"status", "error"}}),
                           "tarnel.trace", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const Value tool = build_graph_node_update(*matcher, second);
  EXPECT_EQ(tool["incoming_edges"], Value::array({"n1"}));
  EXPECT_EQ(tool["node"]["status"], "error");
  // "missing" stands only in raw, so the error is read from there and not from to_show.
  EXPECT_EQ(tool["node"]["error_message"], "missing");
  EXPECT_EQ(tool["node"]["node_kind"], "tool");
  EXPECT_EQ(tool["node"]["label"], "Lookup");
}

TEST(NodeUpdate, ACallWithoutOutputCarriesItsErrorAsTheOutput) {
  auto matcher = make_edge_matcher();
  // Input and output are both absent; the error JSON and the kind "tool" are supplied by the
  // caller.
  NodeUpdateRequest request{"run", "n", std::nullopt, std::nullopt, "httpx.Client.send", std::nullopt, std::nullopt,
                            "{\"kind\": \"exception\", \"message\": \"boom\"}", "tool"};
  const Value node = build_graph_node_update(*matcher, request)["node"];
  EXPECT_EQ(node["output"], "{\"error\": {\"kind\": \"exception\", \"message\": \"boom\"}}");
  EXPECT_EQ(node["status"], "error");
  EXPECT_EQ(node["error_message"], "boom");
  EXPECT_EQ(node["node_kind"], "tool");
  EXPECT_EQ(node["input"], "{}");
  EXPECT_EQ(node["label"], "No Label");

  // Error text that does not parse becomes an empty object in the output, and the status then
  // stays "success".
  request.error_json = "not json";
  const Value quiet = build_graph_node_update(*matcher, request)["node"];
  EXPECT_EQ(quiet["output"], "{\"error\": {}}");
  EXPECT_EQ(quiet["status"], "success");
}

}  // namespace
}  // namespace tarnel::server::recording

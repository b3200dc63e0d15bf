// The live run graph, incoming nodes and the UI graph payload.
#include <gtest/gtest.h>

#include "server/graph/graph_payload.hpp"
#include "server/graph/incoming_node.hpp"
#include "server/graph/live_run_graph.hpp"

namespace tarnel::server::graph {
namespace {

using json::Value;

// Builds a node with just the members the graph tests need; the others keep their defaults.
IncomingNode node(const std::string& uuid, std::optional<std::string> raw_name = std::nullopt) {
  IncomingNode incoming;
  incoming.uuid = uuid;
  incoming.raw_node_name = std::move(raw_name);
  return incoming;
}

TEST(LiveRunGraph, AddsNodesInOrderAndKeepsTheFirstSighting) {
  LiveRunGraph graph;
  // Each new node takes the next step id, so a, b and c get 1, 2 and 3. The second argument lists
  // the nodes its edges come from.
  graph.add_node(node("a", "gpt-4o"), {});
  graph.add_node(node("b"), {"a"});
  graph.add_node(node("c"), {"a", "b"});
  EXPECT_NO_THROW(assert_valid_step_ids(graph.topology()));

  // Sending a node again keeps its step and raw name; it can only add edges.
  const GraphNode& again = graph.add_node(node("a", "other"), {"c"});
  // The returned reference is to the stored node, so it shows the first name and step, not those
  // just sent.
  EXPECT_EQ(again.step_id, 1);
  EXPECT_EQ(again.raw_node_name, "gpt-4o");
  EXPECT_EQ(graph.topology().nodes.size(), 3u);

  std::vector<std::string> ids;
  for (const auto& edge : graph.topology().edges) ids.push_back(edge.id);
  // An edge id is "e", the source, "-" and the target. Edges stay in the order they were added, so
  // the one from the repeated send comes last. It points back from c to a although a already leads
  // to c: the graph accepts cycles.
  EXPECT_EQ(ids, (std::vector<std::string>{"ea-b", "ea-c", "eb-c", "ec-a"}));
  EXPECT_EQ(graph.topology().edges[0], (GraphEdge{"ea-b", "a", "b"}));
}

TEST(LiveRunGraph, IgnoresUnknownRepeatedAndOwnSources) {
  LiveRunGraph graph;
  graph.add_node(node("a"), {});
  // "ghost" is not a node and the second "a" repeats an edge, so this call adds only "ea-b". The
  // next call adds nothing: "a" is known by then and "b" would point to itself.
  graph.add_node(node("b"), {"ghost", "a", "a"});
  graph.add_node(node("b"), {"a", "b"});
  ASSERT_EQ(graph.topology().edges.size(), 1u);
  EXPECT_EQ(graph.topology().edges[0].id, "ea-b");
  EXPECT_EQ(graph.get_node_by_uuid("ghost"), nullptr);
}

TEST(LiveRunGraph, TopologyJsonRoundTripsThroughTheStoredForm) {
  LiveRunGraph graph;
  graph.add_node(node("a", "claude"), {});
  graph.add_node(node("b"), {"a"});
  // The text is compared exactly, spaces and member order included. A node without a raw name
  // leaves the member out here, whereas the UI payload sends it as null.
  EXPECT_EQ(graph.to_json_string(),
            "{\"nodes\": [{\"uuid\": \"a\", \"step_id\": 1, \"raw_node_name\": \"claude\"}, "
            "{\"uuid\": \"b\", \"step_id\": 2}], \"edges\": [{\"id\": \"ea-b\", \"source_uuid\": \"a\", "
            "\"target_uuid\": \"b\"}]}");
  // A stored graph keeps growing where it left off, with its edges known.
  LiveRunGraph restored(RunGraph::from_json_string(graph.to_json_string()));
  // Repeating a stored edge must not double it. After c is added there are two edges, "ea-b" and
  // "eb-c", and c gets step 3 because two nodes were restored.
  restored.add_node(node("b"), {"a"});
  restored.add_node(node("c"), {"b"});
  EXPECT_EQ(restored.topology().nodes.back().step_id, 3);
  EXPECT_EQ(restored.topology().edges.size(), 2u);
  // Empty text, an empty object and JSON null all load as a graph without nodes or edges.
  for (const char* empty : {"", "{}", "null"}) {
    EXPECT_EQ(RunGraph::from_json_string(std::string(empty)).to_json_string(), "{\"nodes\": [], \"edges\": []}");
  }
}

TEST(LiveRunGraph, StepIdsWithAGapFailWithBothLists) {
  // Loading accepts the gap and the missing edge list; only the separate check below refuses the
  // step ids. With two nodes it expects 1 and 2 but finds 1 and 3.
  const RunGraph stored = RunGraph::from_json_string(
      std::string("{\"nodes\": [{\"uuid\": \"a\", \"step_id\": 1}, {\"uuid\": \"b\", \"step_id\": 3}]}"));
  try {
    assert_valid_step_ids(stored);
    FAIL() << "expected a failure";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Invalid step ids: expected [1, 2], got [1, 3]");
  }
}

TEST(IncomingNode, ReadsRequiredTextOptionalMembersAndTheFocusFlag) {
  // Values of other types are converted where possible: the number 5 becomes the text "5", the
  // text "1.5" becomes a number, and null leaves an optional member unset. The flag ignores
  // surrounding spaces and case.
  const IncomingNode read = IncomingNode::from_dict(Value{{"uuid", "u"},
                                                          {"input", "{}"},
                                                          {"output", 5},
                                                          {"label", "L"},
                                                          {"latency_seconds", "1.5"},
                                                          {"status", nullptr},
                                                          {"annotation_focus", "  YES "},
                                                          {"raw_node_name", "gpt"}});
  EXPECT_EQ(read.output, "5");
  EXPECT_EQ(read.latency_seconds, 1.5);
  EXPECT_FALSE(read.status.has_value());
  EXPECT_TRUE(read.annotation_focus);
  EXPECT_EQ(read.raw_node_name, "gpt");
  // Only the label is missing here, which shows that it is required.
  EXPECT_THROW(IncomingNode::from_dict(Value{{"uuid", "u"}, {"input", "{}"}, {"output", "{}"}}),
               std::invalid_argument);

  // Integers other than 0 count as true, but the floating-point 1.0 does not. Text is trimmed and
  // compared without case, so " True" passes.
  const std::vector<std::pair<Value, bool>> flags = {
      {true, true}, {0, false}, {2, true}, {"no", false}, {"1", true}, {" True", true}, {nullptr, false}, {1.0, false}};
  for (const auto& [value, expected] : flags) EXPECT_EQ(read_bool_flag(value), expected) << value.dump();
}

TEST(GraphPayload, JoinsNodesWithTheirCallRows) {
  LiveRunGraph graph;
  graph.add_node(node("a", "gpt-4o"), {});
  graph.add_node(node("b"), {"a"});
  graph.add_node(node("c"), {"b"});
  graph.add_node(node("d"), {});
  // Node a has two rows and the later one wins, so the label "old" must not appear. The row
  // without a node uuid belongs to no node and is skipped. Node c has no row at all.
  const storage::Rows rows = {
      Value{{"node_uuid", "a"}, {"label", "old"}},
      Value{{"node_uuid", "a"},
            {"label", "GPT-4o"},
            {"node_kind", "llm"},
            {"input_size", "12"},
            {"output_json", "h\u00e9llo"},
            {"annotation_focus", 1},
            {"latency_seconds", 0.25},
            {"status", "error"},
            {"error", "{\"kind\": \"http_error\", \"message\": \"HTTP 500\"}"}},
      Value{{"node_uuid", "b"}, {"input_size", 7.9}, {"error", "not json"}, {"status", nullptr}},
      Value{{"label", "no uuid"}},
      Value{{"node_uuid", "d"}, {"error", R"({"message": {"nested": [1, true]}})"}},
  };
  const Value payload = build_graph_metadata_payload(graph.topology(), rows);
  const Value& a = payload["nodes"][0];
  EXPECT_EQ(a["label"], "GPT-4o");
  // The size arrives as text and is sent as a number.
  EXPECT_EQ(a["input_size"], 12);
  EXPECT_EQ(a["has_input"], true);
  EXPECT_EQ(a["output_size"], 5);  // characters, not bytes
  EXPECT_EQ(a["annotation_focus"], true);
  EXPECT_EQ(a["error_message"], "HTTP 500");
  EXPECT_EQ(a["latency_seconds"], 0.25);

  const Value& b = payload["nodes"][1];
  EXPECT_EQ(b["raw_node_name"], nullptr);
  EXPECT_EQ(b["label"], nullptr);
  // The fraction is cut off, not rounded: 7.9 becomes 7.
  EXPECT_EQ(b["input_size"], 7);
  EXPECT_EQ(b["output_size"], 0);
  EXPECT_EQ(b["has_output"], false);
  // An error that does not parse as JSON gives no message, and a null status is left out. The
  // label differs: with a row but no label, it is sent as null.
  EXPECT_FALSE(b.contains("error_message"));
  EXPECT_FALSE(b.contains("status"));

  // A node without a row is sent with its identity only.
  EXPECT_EQ(payload["nodes"][2], (Value{{"uuid", "c"}, {"step_id", 3}, {"raw_node_name", nullptr}}));
  EXPECT_EQ(payload["edges"], graph.to_dict()["edges"]);
  // A message that is not text is shown in Python's text form.
  EXPECT_EQ(payload["nodes"][3]["error_message"], "{'nested': [1, True]}");
}

}  // namespace
}  // namespace tarnel::server::graph

#pragma once
// The add-node message of one finalized call:
// {"type": "add_node", "run_id", "node": {...}, "incoming_edges": [...]}, the
// node read as an IncomingNode, the edges the pruned sources that content
// matching found among the run's earlier calls.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "server/recording/dataflow_matcher.hpp"
#include "server/recording/wrapped_payload.hpp"

namespace tarnel::server::recording {

struct NodeUpdateRequest {
  std::string run_id;
  std::string node_uuid;
  std::optional<std::string> input_json;   // the input envelope
  std::optional<std::string> output_json;  // the output envelope; none when the call has no output
  std::string api_type;
  std::optional<std::string> stack_trace;
  std::optional<double> latency_seconds;
  std::optional<std::string> error_json;  // a node error object the caller already has
  std::optional<std::string> node_kind;   // overrides the kind read from the input
  // False leaves the node's "input" and "output" texts empty, for a message that
  // only goes into the live graph, which keeps neither.
  bool with_payload_texts = true;
};

// Builds the message and records the call's words in `matcher` (the run's own).
// Never fails on malformed payloads.
json::Value build_graph_node_update(DataflowMatcher& matcher, const NodeUpdateRequest& request);
// The same with the input envelope already read (as load_wrapped_payload reads
// `request.input_json`), so a caller that needed it too reads it only once.
json::Value build_graph_node_update(DataflowMatcher& matcher, const NodeUpdateRequest& request,
                                    const WrappedPayload& input);

// What the message takes from a call's input envelope, read for an api type,
// so that the envelope need not be kept until the call ends.
struct InputFacts {
  std::string label;
  std::string raw_node_name;
  std::string kind;  // the input's own kind, for a request that names none
  std::shared_ptr<const DataflowMatcher::ReadInput> matching;  // read by the run's matcher
};
InputFacts read_input_facts(DataflowMatcher& matcher, const WrappedPayload& input, std::string_view api_type);

// The message from input facts, the output envelope already read ({} for
// both members when the call has no output) and the call's error object, for a
// request without payload texts (`request.input_json` is not read).
json::Value build_graph_node_update(DataflowMatcher& matcher, const NodeUpdateRequest& request,
                                    const InputFacts& input, const WrappedPayload& output,
                                    const std::optional<json::Value>& error);

}  // namespace tarnel::server::recording

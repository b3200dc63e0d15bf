#pragma once
// The graph payload that user interfaces receive (inside "graph_update" pushes
// and from the UI graph route): the topology joined with the LLM-call rows.
#include "common/json_text.hpp"
#include "storage/rows.hpp"
#include "storage/run_graph.hpp"

namespace tarnel::server::graph {

// {"nodes": [...], "edges": [...]}. Each node carries "uuid", "step_id" and
// "raw_node_name" (null when absent); a node with a row (matched by `node_uuid`,
// the later row winning) adds "label", "node_kind", "input_size",
// "output_size", "has_input", "has_output", "annotation_focus", and
// "latency_seconds", "status" and "error_message" when known. A node without a
// row is sent with its identity only and a warning is logged.
json::Value build_graph_metadata_payload(const storage::RunGraph& graph, const storage::Rows& llm_call_rows);

}  // namespace tarnel::server::graph

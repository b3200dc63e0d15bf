/*
 * Joins the run graph's nodes with their LLM-call rows and emits the result as JSON. Rows are
 * first indexed by node uuid, then the nodes are walked in graph order, so rows without a node are
 * ignored and nodes without a row still appear. The helpers read loosely typed row values and fall
 * back to null, zero or no value instead of throwing on an unexpected type.
 */
#include "server/graph/graph_payload.hpp"

#include <cmath>
#include <optional>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "common/py_repr.hpp"
#include "common/unicode.hpp"
#include "storage/main_server_log.hpp"

namespace tarnel::server::graph {

namespace {

// An integer uuid becomes its decimal text, so 42 matches a node with uuid "42"; other types give
// none and the row is left out of the index.
std::optional<std::string> row_text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return json::dumps(value);
  return std::nullopt;
}

// Returns a reference into the row or to the shared static null, so a result from the row is valid
// only as long as the row is.
const json::Value& member(const json::Value& row, const char* key) {
  static const json::Value null_value;
  const auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// int(value) for a stored size; none when it does not read as a whole number.
std::optional<std::int64_t> whole_number(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (json::is_big_integer(value)) return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The limit lies just below 2^63, about 9.22e18, because casting a double beyond the int64
    // range is undefined behaviour. Within it, the fraction is cut toward zero: 3.9 gives 3 and
    // -3.9 gives -3.
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (value.is_string()) {
    long long parsed = 0;
    if (unicode::parse_strict_int(value.get_ref<const std::string&>(), parsed)) return parsed;
  }
  return std::nullopt;
}

// A readable stored size wins, even when it is 0. Otherwise the JSON text itself is measured: a
// null size with the text "{}" gives 2, and without text the size is 0.
std::int64_t payload_size(const json::Value& row, const char* size_key, const char* json_key) {
  if (auto size = whole_number(member(row, size_key))) return *size;
  const json::Value& text = member(row, json_key);
  if (text.is_string()) return static_cast<std::int64_t>(unicode::length(text.get_ref<const std::string&>()));
  return 0;
}

// The error is expected as text holding a JSON object: {"message": "boom"} gives "boom". Plain
// text that is not JSON gives none, so it is not passed on as a message.
std::optional<std::string> error_message_of(const json::Value& error) {
  if (!error.is_string()) return std::nullopt;
  json::Value parsed;
  try {
    parsed = json::parse_tolerant(error.get_ref<const std::string&>());
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  const auto it = parsed.find("message");
  if (it == parsed.end() || it->is_null()) return std::nullopt;
  return text::py_str_of(*it);
}

}  // namespace

json::Value build_graph_metadata_payload(const storage::RunGraph& graph, const storage::Rows& llm_call_rows) {
  // Holds pointers into llm_call_rows, which is neither copied nor changed here and outlives the
  // map.
  std::unordered_map<std::string, const storage::Row*> rows_by_uuid;
  for (const auto& row : llm_call_rows) {
    if (!row.is_object()) continue;
    if (auto uuid = row_text(member(row, "node_uuid"))) rows_by_uuid[*uuid] = &row;
  }

  json::Value nodes = json::Value::array();
  for (const auto& node : graph.nodes) {
    json::Value out = {{"uuid", node.uuid}, {"step_id", node.step_id}, {"raw_node_name", nullptr}};
    if (node.raw_node_name) out["raw_node_name"] = *node.raw_node_name;
    const auto found = rows_by_uuid.find(node.uuid);
    if (found == rows_by_uuid.end()) {
      if (auto logger = storage::main_server_logger()) {
        logger->warn("Graph node {} (step {}) has no matching llm_calls row; returning identity-only metadata.",
                     node.uuid, node.step_id);
      }
      nodes.push_back(std::move(out));
      continue;
    }
    const json::Value& row = *found->second;
    // These two members are always sent for a matched node, as null when the row lacks them,
    // whereas latency and status below are left out when null.
    out["label"] = member(row, "label");
    out["node_kind"] = member(row, "node_kind");
    const std::int64_t input_size = payload_size(row, "input_size", "input_json");
    const std::int64_t output_size = payload_size(row, "output_size", "output_json");
    out["input_size"] = input_size;
    out["output_size"] = output_size;
    // Follows from the size alone, so a stored size of 0 reports no input even when the row holds
    // input text.
    out["has_input"] = input_size > 0;
    out["has_output"] = output_size > 0;
    out["annotation_focus"] = json::truthy(member(row, "annotation_focus"));
    if (const auto& latency = member(row, "latency_seconds"); !latency.is_null()) out["latency_seconds"] = latency;
    if (const auto& status = member(row, "status"); !status.is_null()) out["status"] = status;
    if (auto message = error_message_of(member(row, "error"))) out["error_message"] = *message;
    nodes.push_back(std::move(out));
  }

  json::Value edges = json::Value::array();
  for (const auto& edge : graph.edges) edges.push_back(edge.to_dict());
  return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

}  // namespace tarnel::server::graph

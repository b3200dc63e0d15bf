/*
 * Turns one finished call into an add_node message and stores its words in the run's matcher. A
 * call arrives either as envelopes still to be read, or as input facts taken earlier plus an
 * output that is already read. Both routes call record_node once to get the incoming edges, then
 * share one function that assembles the message. The matcher is the state that links calls, so
 * what each call finds depends on those recorded before it.
 */
#include "server/recording/node_update.hpp"

#include "server/recording/node_error.hpp"
#include "server/recording/node_semantics.hpp"
#include "server/recording/wrapped_payload.hpp"

namespace tarnel::server::recording {

namespace {

// Missing, empty and unparsable text all give nullopt, which lets the caller look for an error in
// the output instead. The text "null" parses, so it yields a present JSON null and stops that
// search.
std::optional<json::Value> parsed_error(const std::optional<std::string>& error_json) {
  if (!error_json || error_json->empty()) return std::nullopt;
  try {
    return json::parse_tolerant(*error_json);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// An absent text becomes JSON null, while an empty one stays "".
json::Value optional_value(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value();
}

// The message; `input_view` is the input's display view when the node texts
// are written.
json::Value node_update_message(const NodeUpdateRequest& request, const InputFacts& input,
                                const json::Value* input_view, const WrappedPayload& output, bool has_output,
                                const std::optional<json::Value>& error, std::vector<std::string> sources) {
  // A call without output is shown as {"error": ...}, with {} inside when there is no error
  // either.
  const json::Value no_output_view = {{"error", error ? *error : json::Value::object()}};
  const json::Value& output_view = has_output ? output.to_show : no_output_view;
  json::Value error_message;
  // error_message stays null unless the error is an object with a "message", which is copied
  // whatever its JSON type.
  if (error && error->is_object()) {
    if (const auto it = error->find("message"); it != error->end()) error_message = *it;
  }
  const bool texts = request.with_payload_texts && input_view != nullptr;

  json::Value node = json::Value::object();
  node["uuid"] = request.node_uuid;
  node["input"] = texts ? json::dumps(*input_view) : std::string();
  node["output"] = texts ? json::dumps(output_view) : std::string();
  node["label"] = input.label;
  node["latency_seconds"] = request.latency_seconds ? json::Value(*request.latency_seconds) : json::Value();
  // An error being present is not enough: is_node_error decides the status.
  node["status"] = is_node_error(error) ? "error" : "success";
  node["error_message"] = std::move(error_message);
  node["stack_trace"] = optional_value(request.stack_trace);
  node["node_kind"] = request.node_kind ? *request.node_kind : input.kind;
  node["raw_node_name"] = input.raw_node_name;

  json::Value message = json::Value::object();
  message["type"] = "add_node";
  message["run_id"] = request.run_id;
  message["node"] = std::move(node);
  message["incoming_edges"] = std::move(sources);
  return message;
}

}  // namespace

// The matcher reads the display view while label, name and kind come from the raw data, so
// afterwards the envelope can be dropped.
InputFacts read_input_facts(DataflowMatcher& matcher, const WrappedPayload& input, std::string_view api_type) {
  return {node_label_from_raw(input.raw, api_type), node_name_from_raw(input.raw, api_type),
          node_kind_from_raw(input.raw, api_type), matcher.read_input(input.to_show)};
}

json::Value build_graph_node_update(DataflowMatcher& matcher, const NodeUpdateRequest& request) {
  return build_graph_node_update(matcher, request, load_wrapped_payload(request.input_json));
}

json::Value build_graph_node_update(DataflowMatcher& matcher, const NodeUpdateRequest& request,
                                    const WrappedPayload& input) {
  // This tests the text and not its parsed form: unparsable output still counts as output and is
  // shown as {}.
  const bool has_output = request.output_json && !request.output_json->empty();
  const WrappedPayload output =
      has_output ? load_wrapped_payload(request.output_json) : WrappedPayload{json::Value::object(), json::Value::object()};
  std::optional<json::Value> error = parsed_error(request.error_json);
  // An error given by the caller wins over one found in the raw output.
  if (!error) error = node_error_from_raw_output(output.raw, request.api_type);
  // The kind is left empty when the request names one, since the message then takes the request's.
  // The matching part is null because this route hands the view itself to the matcher.
  const InputFacts facts{node_label_from_raw(input.raw, request.api_type), node_name_from_raw(input.raw, request.api_type),
                         request.node_kind ? std::string() : node_kind_from_raw(input.raw, request.api_type), nullptr};
  // Sources are looked up before the node's own words are stored.
  auto sources = matcher.record_node(request.node_uuid, input.to_show, has_output ? &output.to_show : nullptr);
  return node_update_message(request, facts, &input.to_show, output, has_output, error, std::move(sources));
}

json::Value build_graph_node_update(DataflowMatcher& matcher, const NodeUpdateRequest& request,
                                    const InputFacts& input, const WrappedPayload& output,
                                    const std::optional<json::Value>& error) {
  const bool has_output = request.output_json && !request.output_json->empty();
  // input.matching must not be null here, so the facts have to come from read_input_facts.
  auto sources = matcher.record_node(request.node_uuid, *input.matching, has_output ? &output.to_show : nullptr);
  return node_update_message(request, input, nullptr, output, has_output, error, std::move(sources));
}

}  // namespace tarnel::server::recording

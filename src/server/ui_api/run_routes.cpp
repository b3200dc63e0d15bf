// One run's reads: detail, graph, node detail, log, probe and step overview,
// prior retrievals and the priors applied, and large payload strings.
#include "common/payload_view.hpp"
#include "common/unicode.hpp"
#include "server/auth/auth.hpp"
#include "server/recording/node_semantics.hpp"
#include "server/graph/graph_payload.hpp"
#include "server/state/server_state.hpp"
#include "server/ui_api/run_reads.hpp"
#include "server/ui_api/ui_answers.hpp"
#include "server/ui_api/ui_requests.hpp"
#include "server/ui_api/ui_routes.hpp"
#include "server/ui_api/ui_run_access.hpp"
#include "storage/blob_store.hpp"
#include "storage/database_backend.hpp"
#include "storage/database_manager.hpp"
#include "storage/errors.hpp"

namespace tarnel::server::ui {
namespace {

using http::Request;
using http::Response;

json::Value or_null(const std::optional<double>& value) { return value ? json::Value(*value) : json::Value(); }

// Builds the detail from the store row with a fixed set of keys. The row is replaced by an empty
// object when the store has none, so each field then falls back to its empty form (null, "", {} or
// []) instead of the route failing.
json::Value stored_run_detail(ServerState& state, const std::string& run_id) {
  const auto stored = storage::DB().get_run_detail(run_id);
  const storage::Row row = stored.value_or(storage::Row::object());
  auto member = [&](const char* key) { return row.value(key, json::Value()); };
  auto text = [&](const char* key) { return storage::row_text(row, key).value_or(""); };
  json::Value detail = json::Value::object();
  detail["type"] = "run_detail";
  detail["run_id"] = run_id;
  // The run id is sent under two keys, as the name is below; both of each pair must keep the same
  // value.
  detail["session_id"] = run_id;
  detail["name"] = text("name");
  detail["run_name"] = text("name");
  detail["timestamp"] = text("timestamp");
  detail["runtime_seconds"] = member("runtime_seconds");
  detail["active_runtime_seconds"] = member("active_runtime_seconds");
  // The columns with structure are checked for their type, so a client can rely on an object here
  // and an array for the tags, even when the row holds null.
  const json::Value metrics = member("custom_metrics");
  detail["custom_metrics"] = metrics.is_object() ? metrics : json::Value::object();
  detail["thumb_label"] = member("thumb_label");
  for (const char* key : {"session_input", "session_input_summary", "session_output", "session_output_summary"}) {
    detail[key] = member(key);
  }
  const json::Value tags = member("tags");
  detail["tags"] = tags.is_array() ? tags : json::Value::array();
  detail["notes"] = text("notes");
  detail["log"] = text("log");
  // Unlike the metrics, a code version that is not an object becomes null and not an empty object,
  // which keeps "none recorded" distinct.
  const json::Value code_version = member("code_version");
  detail["code_version"] = code_version.is_object() ? code_version : json::Value();
  detail["status"] = state.get_run_status(run_id).value_or("finished");
  return detail;
}

Response get_run_detail(ServerState& state, Request& request) {
  const std::string run_id = request.path_param("run_id");
  // Access is settled before the sweep, so a refused caller does not set it off.
  require_run_access(request, run_id, &state);
  // A run whose runner never connected is ended here too, as any run list read ends it.
  state.sweep_dead_runs();
  // Fetching the detail and testing the result is one step. Asking first whether the run is active
  // and reading it afterwards would leave a gap in which it could end.
  if (auto live = state.get_active_run_detail(run_id)) return answer(*live);
  return answer(stored_run_detail(state, run_id));
}

Response get_graph(ServerState& state, Request& request) {
  const std::string run_id = request.path_param("run_id");
  require_run_access(request, run_id, &state);
  json::Value body = json::Value::object();
  body["type"] = "graph_update";
  body["run_id"] = run_id;
  body["session_id"] = run_id;
  // Checked under the lock: a run that ends meanwhile is read from the store, which has it by then.
  std::optional<storage::RunGraph> live_graph;
  std::optional<std::vector<json::Value>> rows;
  {
    auto lock = state.lock();
    if (auto active = state.get_active_run(run_id)) {
      // The topology and the call rows are taken under the same lock so that they describe the
      // same moment. They are held in locals, which lets the payload be built after the lock is
      // released.
      live_graph = active->graph->topology();
      rows = state.get_active_llm_call_metadata_rows(run_id);
    }
  }
  // The presence of `live_graph`, not the number of its nodes, marks the run as live: a run that
  // has just started with an empty graph is still answered from live state.
  if (live_graph) {
    body["payload"] = graph::build_graph_metadata_payload(*live_graph, rows.value_or(storage::Rows{}));
    body["active_runtime_seconds"] = or_null(state.get_live_runtime_seconds(run_id));
    return answer(body);
  }
  const auto stored = storage::DB().get_graph(run_id);
  // The column may be absent or empty of text, and the graph is then parsed from nothing. A
  // present text goes through `storage::restore` before it is parsed.
  const auto topology = stored ? storage::row_text(*stored, "graph_topology") : std::nullopt;
  const storage::RunGraph graph =
      storage::RunGraph::from_json_string(topology ? std::optional(storage::restore(*topology)) : std::nullopt);
  // A graph without nodes is answered directly with two empty arrays, which also saves the query
  // for the call metadata.
  body["payload"] = graph.nodes.empty() ? json::Value{{"nodes", json::Value::array()}, {"edges", json::Value::array()}}
                                        : graph::build_graph_metadata_payload(
                                              graph, storage::DB().get_llm_call_metadata_for_run(run_id));
  // A finished run reports the persisted active time, while the live branch above computes it as
  // of now; either is null when there is no value.
  body["active_runtime_seconds"] = or_null(state.get_persisted_active_runtime_seconds(run_id));
  return answer(body);
}

// The overwritten text when non-empty, else the recorded one.
std::string effective(const storage::Row& row, const char* overwritten, const char* recorded) {
  // An empty overwritten text counts as no overwrite, so the recorded text is used.
  const auto changed = storage::row_text(row, overwritten);
  if (changed && !changed->empty()) return *changed;
  return storage::row_text(row, recorded).value_or("");
}

// The envelope of a stored payload text, restored; none when the text is empty.
std::optional<json::Value> envelope(const std::string& text, const char* side, const std::string& run_id,
                                    const std::string& node_uuid) {
  if (text.empty()) return std::nullopt;
  // Stays null when parsing throws, so broken JSON and valid JSON that is not an object, such as
  // `[1]`, both meet the one check below and give the same error naming the run and node.
  json::Value parsed;
  try {
    parsed = json::parse_tolerant(storage::restore(text));
  } catch (const std::exception&) {
  }
  if (!parsed.is_object()) {
    throw storage::BadRequestError(std::string("Stored ") + side + " payload is invalid for run_id=" + run_id +
                                   ", node_uuid=" + node_uuid + ".");
  }
  return parsed;
}

// Shapes one call row, live or stored, for display. Input and output are first resolved to the
// text in force, overwritten or recorded, and everything derived below, the views, the sizes and
// the provider fallback, works from that text. An empty side leaves its view null.
json::Value node_detail(const storage::Row& row, const std::string& run_id, const std::string& node_uuid) {
  const std::string input = effective(row, "overwritten_input", "input_json");
  const std::string output = effective(row, "overwritten_output", "output_json");
  const std::string api_type = storage::row_text(row, "api_type").value_or("");
  json::Value input_view;
  // The input view is the part prepared when the payload was stored; only the output is rebuilt
  // from its raw form.
  if (const auto parsed = envelope(input, "input", run_id, node_uuid)) input_view = parsed->value("to_show", json::Value());
  json::Value output_view;
  if (const auto parsed = envelope(output, "output", run_id, node_uuid)) {
    const json::Value raw = parsed->value("raw", json::Value());
    // With a raw object the view is computed afresh from it and the API type. Without one the
    // prepared `to_show` is the fallback, and it is filtered only when it is an object, since
    // `filter_dict` works on keys.
    if (raw.is_object()) {
      output_view = payload::build_output_to_show(raw, api_type);
    } else {
      const json::Value shown = parsed->value("to_show", json::Value());
      output_view = shown.is_object() ? payload::filter_dict(shown) : shown;
    }
  }
  std::string provider(unicode::py_strip(storage::row_text(row, "model_provider").value_or("")));
  // The recorded provider comes first; detection from the API type and the input runs only when
  // that is missing or blank.
  if (provider.empty()) provider = unicode::py_strip(recording::detect_model_provider(api_type, input));
  const auto changed_input = storage::row_text(row, "overwritten_input");
  json::Value detail = json::Value::object();
  detail["type"] = "node_detail";
  detail["run_id"] = run_id;
  detail["node_uuid"] = node_uuid;
  detail["input"] = input_view;
  detail["output"] = output_view;
  // Both sizes measure the text as the row holds it, before `storage::restore`, and not the view
  // sent beside it.
  detail["input_size"] = static_cast<std::int64_t>(unicode::length(input));
  detail["output_size"] = static_cast<std::int64_t>(unicode::length(output));
  // An overwritten input of "" is not reported as an overwrite, in line with `effective`, which
  // ignores it too.
  detail["is_overwritten"] = changed_input && !changed_input->empty();
  detail["model_provider"] = provider;
  detail["node_kind"] = storage::row_text(row, "node_kind").value_or("");
  detail["api_type"] = api_type;
  return detail;
}

Response get_run_node_detail(ServerState& state, Request& request) {
  const std::string run_id = request.path_param("run_id");
  const std::string node_uuid = request.path_param("node_uuid");
  require_run_access(request, run_id, &state);
  // The live row is asked for first and the store only when there is none, so a node can be opened
  // while its run records.
  std::optional<storage::Row> row = state.get_active_llm_call_row(run_id, node_uuid);
  if (!row) row = storage::DB().get_llm_call_full(run_id, node_uuid);
  if (!row) throw ui_error(404, "Node not found for run_id=" + run_id + ", node_uuid=" + node_uuid + ".");
  return answer(node_detail(*row, run_id, node_uuid));
}

// In local mode a unique prefix names a run; outside it the access check needs
// the full id.
std::string inspected_run(ServerState& state, Request& request) {
  const std::string given = request.path_param("run_id");
  if (!auth::is_local_auth_mode()) {
    require_run_access(request, given, &state);
    return given;
  }
  // Resolving also proves that the run exists, since an unknown or ambiguous prefix throws.
  return resolve_run_id(state, given);
}

Response get_run_log(ServerState& state, Request& request) {
  return answer(build_run_log_response(state, inspected_run(state, request)));
}

Response probe_run(ServerState& state, Request& request) {
  const auto& params = request.query_params;
  // Accepts repeated parameters, comma-separated values and a mix of both: `nodes=a,,b&nodes=c`
  // gives ["a", "b", "c"]. Items are stripped and blank ones dropped. When nothing is left the
  // result is null rather than an empty array, so the probe sees the same value as for an absent
  // parameter.
  auto split = [&](const char* name) {
    json::Value items = json::Value::array();
    for (const auto& value : query_values(params, name)) {
      std::size_t start = 0;
      while (start <= value.size()) {
        // `find` returns npos after the last comma, and `min` turns that into the end of the text.
        // For "a," the loop takes "a", then an empty item at position 2, which is dropped, and
        // stops at 3.
        const std::size_t end = std::min(value.find(',', start), value.size());
        const std::string item(unicode::py_strip(value.substr(start, end - start)));
        if (!item.empty()) items.push_back(item);
        start = end + 1;
      }
    }
    return items.empty() ? json::Value() : items;
  };
  json::Value query = json::Value::object();
  const auto node = request.query_param("node");
  query["node"] = node ? json::Value(*node) : json::Value();
  query["nodes"] = split("nodes");
  const auto step = query_integer(params, "step");
  query["step"] = step ? json::Value(*step) : json::Value();
  query["steps"] = split("steps");
  query["preview"] = query_flag(params, "preview");
  // The flags `input` and `output` get a `show_` prefix on the way, so the probe's keys are not
  // the query's names.
  query["show_input"] = query_flag(params, "input");
  query["show_output"] = query_flag(params, "output");
  const auto key_regex = request.query_param("key_regex");
  query["key_regex"] = key_regex ? json::Value(*key_regex) : json::Value();
  query["only_steps"] = query_flag(params, "only_steps");
  query["node_preview"] = query_flag(params, "node_preview");
  // The run is resolved and access checked before the probe is looked for, so a wrong id is
  // reported as such even when no probe is set.
  const std::string run_id = inspected_run(state, request);
  const auto& probe = run_inspection().probe;
  // An unset `std::function` would throw when called, so it is tested first and answered with 503.
  if (!probe) throw ui_error(503, "Run probes are not available in this build.");
  return answer(probe(run_id, query));
}

Response get_run_step_overview(ServerState& state, Request& request) {
  const long long step = required_query_integer(request.query_params, "step");
  const std::string run_id = request.path_param("run_id");
  if (!auth::is_local_auth_mode()) require_run_access(request, run_id, nullptr);
  const auto& overview = run_inspection().step_overview;
  if (!overview) throw ui_error(503, "Step overviews are not available in this build.");
  // In local mode a prefix is resolved only here, after the check for a builder, so without one
  // the answer is 503 even for an unknown run. Outside local mode the full id was already checked
  // above and is used as given.
  return answer(overview(auth::is_local_auth_mode() ? resolve_run_id(state, run_id) : run_id, step));
}

// A stored retrieval row as a record: its JSON text columns parsed under their
// names without "_json".
json::Value stored_retrieval(const storage::Row& row) {
  json::Value record = json::Value::object();
  for (const auto& [key, value] : row.items()) {
    if (key.ends_with("_json")) {
      // Cuts the five characters of "_json", so a column "x_json" is returned as "x".
      const std::string name = key.substr(0, key.size() - 5);
      // Only text is parsed; a null column stays null under the shortened name.
      record[name] = value.is_string() ? json::parse_tolerant(value.get<std::string>()) : value;
    } else {
      record[key] = value;
    }
  }
  return record;
}

// Writes a retrieval still held in memory as a record. Optional fields that are not set become
// null instead of being left out, so the keys are the same for each live record.
json::Value live_retrieval(const storage::PriorRetrievalRecord& r) {
  json::Value record = json::Value::object();
  record["retrieval_id"] = r.retrieval_id;
  record["run_id"] = r.run_id;
  record["node_uuid"] = r.node_uuid;
  record["inherited_prior_ids"] = r.inherited_prior_ids;
  record["retrieved_priors"] = r.retrieved_priors;
  record["applied_priors"] = r.applied_priors;
  record["rendered_priors_block"] = r.rendered_priors_block;
  record["injection_anchor"] = r.injection_anchor.value_or(json::Value());
  record["model"] = r.model ? json::Value(*r.model) : json::Value();
  record["latency_tier"] = r.latency_tier;
  record["retrieval_latency_ms"] = r.retrieval_latency_ms ? json::Value(*r.retrieval_latency_ms) : json::Value();
  record["retrieval_status"] = r.retrieval_status;
  record["warning_message"] = r.warning_message ? json::Value(*r.warning_message) : json::Value();
  record["error_message"] = r.error_message ? json::Value(*r.error_message) : json::Value();
  record["created_at"] = r.created_at ? json::Value(*r.created_at) : json::Value();
  return record;
}

Response get_node_prior_retrieval(ServerState& state, Request& request) {
  const std::string run_id = request.path_param("run_id");
  const std::string node_uuid = request.path_param("node_uuid");
  require_run_access(request, run_id, &state);
  json::Value record;
  // An active run is answered from live state alone. If it holds no retrieval for the node, the
  // record stays null and the store is not asked.
  if (state.has_active_run(run_id)) {
    if (const auto live = state.get_active_prior_retrieval(run_id, node_uuid)) record = live_retrieval(*live);
  } else if (const auto stored = storage::DB().backend()->get_prior_retrieval_query(run_id, node_uuid)) {
    record = stored_retrieval(*stored);
  }
  // A node without a retrieval is a normal answer with a null record, not a 404.
  return answer({{"type", "prior_retrieval"}, {"run_id", run_id}, {"node_uuid", node_uuid}, {"record", record}});
}

Response get_run_prior_retrievals(ServerState& state, Request& request) {
  const std::string run_id = request.path_param("run_id");
  require_run_access(request, run_id, &state);
  json::Value records = json::Value::array();
  // The result tells "not live" from "live without retrievals": an empty but present list gives an
  // empty answer, and only an absent one leads to the store.
  if (const auto live = state.get_active_prior_retrievals(run_id)) {
    for (const auto& record : *live) records.push_back(live_retrieval(record));
  } else {
    for (const auto& row : storage::DB().backend()->get_prior_retrievals_for_run_query(run_id)) {
      records.push_back(stored_retrieval(row));
    }
  }
  return answer({{"type", "prior_retrievals"}, {"run_id", run_id}, {"records", records}});
}

json::Value name_or_unknown(const storage::Row& row) {
  const auto name = storage::row_text(row, "name");
  // A null name and an empty one are treated alike, so a client has a label to show in both cases.
  return name && !name->empty() ? *name : "Unknown Run";
}

Response get_priors_applied(ServerState& state, Request& request) {
  const std::string run_id = request.path_param("run_id");
  require_run_access(request, run_id, &state);
  json::Value records = json::Value::array();
  // These rows come from the store whether or not the run is still recording; there is no live
  // branch as in the retrieval routes.
  for (const auto& row : storage::DB().backend()->get_priors_applied_for_run_query(run_id)) {
    records.push_back({{"prior_id", row.value("prior_id", json::Value())},
                       {"run_id", row.value("run_id", json::Value())},
                       {"node_uuid", row.value("node_uuid", json::Value())},
                       {"name", name_or_unknown(row)}});
  }
  return answer({{"type", "priors_applied"}, {"run_id", run_id}, {"records", records}});
}

Response get_runs_for_prior(Request& request) {
  const std::string prior_id = request.path_param("prior_id");
  const bool local = auth::is_local_auth_mode();
  // The result is not used; the call stands here so that the caller's identity is asked for before
  // the store is read, even when the prior turns out to have no runs.
  if (!local) auth::get_request_identity(request);
  json::Value records = json::Value::array();
  for (const auto& row : storage::DB().backend()->get_priors_applied_query(prior_id, std::nullopt)) {
    const std::string run_id = storage::row_text(row, "run_id").value_or("");
    if (!local) {
      try {
        // Each row can belong to a different project, so access is checked per run and a refusal
        // drops that row instead of failing the whole list.
        require_run_access(request, run_id, nullptr);
      } catch (const std::exception&) {
        continue;  // runs the caller may not read are left out
      }
    }
    // The keys here are camel case, unlike the `run_id` and `node_uuid` of the priors-applied
    // route, so the two record forms are not interchangeable.
    records.push_back({{"runId", run_id}, {"nodeUuid", row.value("node_uuid", json::Value())}, {"name", name_or_unknown(row)}});
  }
  return answer({{"type", "runs_for_prior"}, {"prior_id", prior_id}, {"records", records}});
}

Response get_blob(Request& request) {
  if (!auth::is_local_auth_mode()) auth::get_request_identity(request);
  const std::string ref_id = request.path_param("ref_id");
  // The form of the id is checked before the blob store is read, which separates a malformed id
  // (400) from a well-formed one with no blob (404).
  if (!storage::is_valid_ref_id(ref_id)) throw ui_error(400, "Invalid ref_id.");
  const auto text = storage::read_blob(ref_id);
  if (!text) throw ui_error(404, "Blob not found.");
  // Sent as plain text, not wrapped in a JSON answer like the other routes here.
  return http::text_response(200, *text);
}

}  // namespace

void add_run_routes(http::Router& router, ServerState& state) {
  // Adapts the handlers that need the server state to the router's one-argument form. They hold
  // `state` by reference, so it must outlive the router.
  auto with_state = [&state](Response (*handler)(ServerState&, Request&)) {
    return [&state, handler](Request& request) { return handler(state, request); };
  };
  add_ui_route(router, "GET", "/ui/run/{run_id}", with_state(get_run_detail));
  add_ui_route(router, "GET", "/ui/graph/{run_id}", with_state(get_graph));
  add_ui_route(router, "GET", "/ui/run/{run_id}/node/{node_uuid}", with_state(get_run_node_detail));
  add_ui_route(router, "GET", "/ui/run/{run_id}/probe", with_state(probe_run));
  add_ui_route(router, "GET", "/ui/run/{run_id}/log", with_state(get_run_log));
  add_ui_route(router, "GET", "/ui/run/{run_id}/step-overview", with_state(get_run_step_overview));
  add_ui_route(router, "GET", "/ui/run/{run_id}/prior-retrieval/{node_uuid}", with_state(get_node_prior_retrieval));
  add_ui_route(router, "GET", "/ui/run/{run_id}/prior-retrievals", with_state(get_run_prior_retrievals));
  add_ui_route(router, "GET", "/ui/priors-applied/{run_id}", with_state(get_priors_applied));
  // This handler and the next take only the request, so they are registered without the adapter.
  add_ui_route(router, "GET", "/ui/runs-for-prior/{prior_id}", get_runs_for_prior);
  add_ui_route(router, "GET", "/ui/blobs/{ref_id}", get_blob);
}

}  // namespace tarnel::server::ui

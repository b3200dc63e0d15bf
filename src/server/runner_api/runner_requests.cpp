/*
 * Turns the raw text of a runner request into a typed struct, or ends in a validation error. Each
 * reader puts a BodyReader over the body, pulls the members out one at a time while problems
 * gather in it, and calls finish() last; the struct is returned after that call, so a caller sees
 * no half-read request. One wrong member therefore does not stop the reading. A node is read by a
 * second reader whose problems are merged into the first, and to_dict() later turns that node back
 * into the JSON that the add-node route puts in its message.
 */
#include "server/runner_api/runner_requests.hpp"

#include "common/unicode.hpp"
#include "server/runner_api/body_reader.hpp"
#include "server/runner_api/route_answers.hpp"

namespace tarnel::server {
json::Value IncomingNodeRequest::to_dict() const {
  json::Value out = json::Value::object();
  out["uuid"] = uuid;
  out["input"] = input;
  out["output"] = output;
  out["label"] = label;
  // Both branches are json::Value, so a missing latency becomes null while a measured 0.0 stays a
  // number.
  out["latency_seconds"] = latency_seconds ? json::Value(*latency_seconds) : json::Value();
  out["status"] = text_or_null(status);
  out["error_message"] = text_or_null(error_message);
  out["stack_trace"] = text_or_null(stack_trace);
  out["raw_node_name"] = text_or_null(raw_node_name);
  out["node_kind"] = text_or_null(node_kind);
  return out;
}

RegisterRequest read_register_request(std::string_view body) {
  BodyReader reader(body);
  RegisterRequest request;
  request.cwd = reader.required_text("cwd");
  request.command = reader.optional_text("command");
  request.environment = reader.object_or("environment", json::Value::object());
  request.name = reader.optional_text("name");
  request.project_id = reader.optional_text("project_id");
  // Blank is no project: it names none, and the agent check reads it so too.
  if (request.project_id && unicode::py_strip(*request.project_id).empty()) request.project_id.reset();
  request.project_name = reader.optional_text("project_name", std::string());
  request.project_description = reader.optional_text("project_description", std::string());
  request.project_root = reader.optional_text("project_root");
  request.code_version = reader.optional_object("code_version");
  request.created_at = reader.optional_text("created_at");
  // Runs before finish() so that unlisted members are reported with the other problems. A member
  // added to the struct must be listed here too, or bodies that carry it are refused.
  reader.forbid_extra({"cwd", "command", "environment", "name", "project_id", "project_name", "project_description",
                       "project_root", "code_version", "created_at"});
  reader.finish();
  return request;
}

AddNodeRequest read_add_node_request(std::string_view body) {
  BodyReader reader(body);
  AddNodeRequest request;
  request.run_id = reader.required_text("run_id");
  const json::Value node = reader.required_object("node");
  // A missing or wrongly typed node is already a problem of the outer reader, so its members are
  // not looked up and reported on top.
  if (reader.ok() && reader.object().contains("node") && reader.object()["node"].is_object()) {
    BodyReader nested(node, reader.loc("node"));
    auto& n = request.node;
    n.uuid = nested.required_text("uuid");
    n.input = nested.required_text("input");
    n.output = nested.required_text("output");
    n.label = nested.required_text("label");
    n.latency_seconds = nested.optional_real("latency_seconds");
    n.status = nested.optional_text("status");
    n.error_message = nested.optional_text("error_message");
    n.stack_trace = nested.optional_text("stack_trace");
    n.raw_node_name = nested.optional_text("raw_node_name");
    n.node_kind = nested.optional_text("node_kind");
    // The nested reader has no finish() of its own: without this merge, a node lacking its uuid
    // would pass.
    reader.absorb(nested);
  }
  request.incoming_edges = reader.text_list("incoming_edges");
  reader.finish();
  return request;
}

SubrunRequest read_subrun_request(std::string_view body) {
  BodyReader reader(body);
  SubrunRequest request;
  request.name = reader.required_text("name");
  request.parent_run_id = reader.required_text("parent_run_id");
  reader.finish();
  return request;
}

DeregisterRequest read_deregister_request(std::string_view body) {
  BodyReader reader(body);
  DeregisterRequest request{reader.required_text("run_id")};
  reader.finish();
  return request;
}

UpdateLogRequest read_update_log_request(std::string_view body) {
  BodyReader reader(body);
  UpdateLogRequest request;
  request.run_id = reader.required_text("run_id");
  // The struct holds a plain string, so an empty optional ends as an empty text.
  request.log_text = reader.optional_text("log_text", std::string()).value_or("");
  request.replace = reader.boolean("replace", false);
  reader.finish();
  return request;
}

LogRequest read_log_request(std::string_view body) {
  BodyReader reader(body);
  LogRequest request;
  request.run_id = reader.required_text("run_id");
  if (reader.ok()) {
    std::vector<validation::Issue> issues;
    if (!reader.object().contains("metrics")) {
      reader.add_issue(reader.loc("metrics"), "Field required", "missing");
    } else if (auto map = metrics::read_metric_map(reader.object()["metrics"], reader.loc("metrics"), issues)) {
      // The map as a whole is checked once its entries could be read, and a breach is put on the
      // body rather than on one metric.
      if (auto failure = metrics::metric_map_rule_failure(*map)) {
        reader.add_issue(json::Value::array({"body"}), *failure, "value_error");
      }
      request.metrics = std::move(*map);
    }
    for (auto& issue : issues) reader.add_issue(issue.loc, issue.msg, issue.type);
  }
  reader.forbid_extra({"run_id", "metrics"});
  reader.finish();
  return request;
}

SessionIORequest read_session_io_request(std::string_view body) {
  BodyReader reader(body);
  SessionIORequest request;
  request.run_id = reader.required_text("run_id");
  request.kind = reader.required_choice("kind", {"input", "output"});
  request.value = reader.required_text("value");
  reader.finish();
  return request;
}

}  // namespace tarnel::server

#pragma once
// The request bodies of the /runner routes. Each read_* function validates a
// body and throws validation::ValidationError (answered 422) listing every
// problem; nothing of a run is touched before a body passed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "common/metrics.hpp"

namespace tarnel::server {

using OptText = std::optional<std::string>;

// Any member it does not list is refused.
struct RegisterRequest {
  std::string cwd;
  OptText command;
  json::Value environment = json::Value::object();
  OptText name;
  OptText project_id;
  OptText project_name = std::string();
  OptText project_description = std::string();
  OptText project_root;
  std::optional<json::Value> code_version;
  OptText created_at;
};

// A node sent by a runner, as the run graph reads it.
struct IncomingNodeRequest {
  std::string uuid;
  std::string input;
  std::string output;
  std::string label;
  std::optional<double> latency_seconds;
  OptText status;
  OptText error_message;
  OptText stack_trace;
  OptText raw_node_name;
  OptText node_kind;

  // Every member, null for a missing optional one.
  json::Value to_dict() const;
};

struct AddNodeRequest {
  std::string run_id;
  IncomingNodeRequest node;
  std::vector<std::string> incoming_edges;
};

struct SubrunRequest {
  std::string name;
  std::string parent_run_id;
};

struct DeregisterRequest {
  std::string run_id;
};

struct UpdateLogRequest {
  std::string run_id;
  std::string log_text;
  bool replace = false;
};

// {"run_id", "metrics"}; any other member is refused.
struct LogRequest {
  std::string run_id;
  metrics::MetricMap metrics;
};

struct SessionIORequest {
  std::string run_id;
  std::string kind;  // "input" or "output"
  std::string value;
};

RegisterRequest read_register_request(std::string_view body);
AddNodeRequest read_add_node_request(std::string_view body);
SubrunRequest read_subrun_request(std::string_view body);
DeregisterRequest read_deregister_request(std::string_view body);
UpdateLogRequest read_update_log_request(std::string_view body);
LogRequest read_log_request(std::string_view body);
SessionIORequest read_session_io_request(std::string_view body);

}  // namespace tarnel::server

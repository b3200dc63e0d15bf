#pragma once
// The request bodies of the /internal routes. Each read_* function validates a
// body and throws validation::ValidationError (answered 422) listing every
// problem. Members that are not listed are ignored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::server {

struct PrepareCallRequest {
  std::string run_id;
  std::optional<std::string> node_uuid;
  std::string input_json;
  std::string api_type;
  std::optional<std::string> stack_trace;
  std::optional<std::string> node_kind;
  std::string prompt_suffix_json = "[]";
  bool prepare_runtime_priors = false;
};

struct FinalizeCallRequest {
  std::string run_id;
  std::string node_uuid;
  std::optional<std::string> api_type;
  std::optional<std::string> status;
  std::optional<std::string> input_json;
  std::optional<std::string> output_json;
  std::optional<std::string> error_json;
  std::optional<std::string> stack_trace;
  std::optional<std::string> node_kind;
  std::optional<std::string> prompt_suffix_json;
  std::optional<std::string> retrieval_input;
  std::optional<double> latency_seconds;
  bool clear_output = false;
  std::optional<json::Value> prior_metadata;
};

// Routes whose body names only the run.
struct RunIdRequest {
  std::string run_id;
};

struct RegisterProxyClientRequest {
  std::string run_id;
  std::string client_id;
  std::string upstream_base_url;
  std::optional<std::string> stack_trace;
};

PrepareCallRequest read_prepare_call_request(std::string_view body);
FinalizeCallRequest read_finalize_call_request(std::string_view body);
RunIdRequest read_run_id_request(std::string_view body);
RegisterProxyClientRequest read_register_proxy_client_request(std::string_view body);

}  // namespace tarnel::server

/*
 * Feeds JSON bodies to the request readers and compares either the full list of problems or the
 * values read. A reader gathers the problems of a body and throws them together as one validation
 * error, which a helper turns into compact JSON for an exact comparison. Bodies that are accepted
 * show which members may be left out or null, and what they become.
 */
#include "server/runner_api/runner_requests.hpp"

#include <gtest/gtest.h>

#include "common/validation_error.hpp"
#include "server/internal_api/internal_requests.hpp"

namespace tarnel::server {
namespace {

// The 422 detail list of a refused body, as the client receives it.
std::string problems(const std::function<void()>& read) {
  // Only validation errors are caught; another exception leaves the helper and fails the test.
  try {
    read();
  } catch (const validation::ValidationError& error) {
    return json::dumps(validation::to_json(error.issues()), json::form_compact());
  }
  // Returned when nothing was thrown, so a body that should have been refused shows up as a plain
  // mismatch.
  return "accepted";
}

TEST(RunnerRequests, RefusedBodiesListEveryProblem) {
  // The reads are stored as functions so that each one throws inside the helper, not while the
  // table is built. Problems follow the order of the request's fields, not of the body: the
  // missing "cwd" comes before "command", which was sent. A location leads down to the nested
  // member or the list index, as in "incoming_edges", 0. Types are strict: true is not a number
  // and 1 is not a boolean.
  struct Case {
    std::function<void()> read;
    const char* expected;
  } cases[] = {
      {[] { read_register_request("{oops"); }, R"([{"loc":["body",0],"msg":"JSON decode error","type":"json_invalid"}])"},
      {[] { read_register_request("[1]"); },
       R"([{"loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","type":"model_attributes_type"}])"},
      {[] { read_register_request(R"({"cwd": "/w", "surprise": 1})"); },
       R"([{"loc":["body","surprise"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"}])"},
      {[] { read_register_request(R"({"command": 3, "environment": null})"); },
       R"([{"loc":["body","cwd"],"msg":"Field required","type":"missing"},)"
       R"({"loc":["body","command"],"msg":"Input should be a valid string","type":"string_type"},)"
       R"({"loc":["body","environment"],"msg":"Input should be a valid dictionary","type":"dict_type"}])"},
      {[] { read_add_node_request(R"({"run_id": "r", "node": {"uuid": "u", "input": "i", "output": "o", "latency_seconds": true}, "incoming_edges": [1]})"); },
       R"([{"loc":["body","node","label"],"msg":"Field required","type":"missing"},)"
       R"({"loc":["body","node","latency_seconds"],"msg":"Input should be a valid number","type":"float_type"},)"
       R"({"loc":["body","incoming_edges",0],"msg":"Input should be a valid string","type":"string_type"}])"},
      {[] { read_session_io_request(R"({"run_id": "r", "kind": "middle", "value": "v"})"); },
       R"([{"loc":["body","kind"],"msg":"Input should be 'input' or 'output'","type":"literal_error"}])"},
      {[] { read_log_request(R"({"run_id": "r", "metrics": {}})"); },
       R"([{"loc":["body"],"msg":"log() requires at least one metric.","type":"value_error"}])"},
      {[] { read_log_request(R"({"run_id": "r", "metrics": {"a": 1}, "x": 2})"); },
       R"([{"loc":["body","x"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"}])"},
      {[] { read_update_log_request(R"({"run_id": "r", "replace": 1})"); },
       R"([{"loc":["body","replace"],"msg":"Input should be a valid boolean","type":"bool_type"}])"},
      {[] { read_prepare_call_request(R"({"run_id": "r", "input_json": {"raw": {}}})"); },
       R"([{"loc":["body","input_json"],"msg":"Input should be a valid string","type":"string_type"},)"
       R"({"loc":["body","api_type"],"msg":"Field required","type":"missing"}])"},
      {[] { read_finalize_call_request(R"({"run_id": "r", "prior_metadata": "x"})"); },
       R"([{"loc":["body","node_uuid"],"msg":"Field required","type":"missing"},)"
       R"({"loc":["body","prior_metadata"],"msg":"Input should be a valid dictionary","type":"dict_type"}])"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the same check line.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(problems(c.read), c.expected);
  }
}

TEST(RunnerRequests, DefaultsAndNulls) {
  const auto reg = read_register_request(R"({"cwd": "/w", "project_name": null})");
  // A missing environment becomes an empty object, but an explicit null is refused, as the table
  // above shows. The project name does accept null and is then unset.
  EXPECT_EQ(reg.environment, json::Value::object());
  EXPECT_FALSE(reg.project_name.has_value());
  EXPECT_EQ(reg.project_description, std::string());
  // The unknown member "extra" is ignored here, while the register and log readers refuse unknown
  // members.
  const auto prep = read_prepare_call_request(R"({"run_id": "r", "input_json": "{}", "api_type": "t", "extra": 1})");
  // The default is the text of an empty JSON array, not an empty string.
  EXPECT_EQ(prep.prompt_suffix_json, "[]");
  EXPECT_FALSE(prep.prepare_runtime_priors);
  // The run id alone is enough; the log text then defaults to empty.
  const auto log = read_update_log_request(R"({"run_id": "r"})");
  EXPECT_EQ(log.log_text, "");
  // A metric can be a number or a boolean, and both entries are kept.
  const auto metrics = read_log_request(R"({"run_id": "r", "metrics": {"score": 1.5, "ok": true}})");
  EXPECT_EQ(metrics.metrics.size(), 2u);
}

}  // namespace
}  // namespace tarnel::server

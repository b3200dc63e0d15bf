/*
 * Tests of how a recorded LLM call is prepared and then finalized, run against a real ServerState.
 * A run has to be started first; preparing returns the node id under which the call is recorded,
 * and finalizing uses that id to add output, status and error to the same row. The first test
 * compares the prompt suffix found during preparation with one computed directly from the recorded
 * rows, over random conversations. The others go through single cases, including the failures
 * raised as RouteFailure with an HTTP status.
 */
#include "server/internal_api/call_preparation.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/payload_view.hpp"
#include "server/internal_api/call_finalization.hpp"
#include "server/internal_api/call_prompt_fields.hpp"
#include "server/internal_api/prompt_prefix_index.hpp"
#include "server/runner_api/route_failure.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {
namespace {

constexpr const char* kApi = "httpx.Client.send";

// Turns the texts into user messages, in order, inside the body of an HTTP chat request, and wraps
// that in the recorded input envelope. Two lists with the same opening texts therefore share the
// same opening message fields.
std::string chat_input(const std::vector<std::string>& messages) {
  json::Value body = json::Value::object();
  body["model"] = "m";
  body["messages"] = json::Value::array();
  for (const auto& text : messages) body["messages"].push_back({{"role", "user"}, {"content", text}});
  json::Value raw = json::Value::object();
  raw["url"] = "https://api.example/v1/chat/completions";
  raw["body"] = body;
  return payload::input_envelope_json(raw, kApi);
}

ServerState& new_state() {
  // Flushes write nowhere; the object lives as long as the process, as in the server.
  return *new ServerState(ServerStateOptions{.write_snapshot = [](const auto&) {}});
}

// Has to come before preparing a call, which is refused with 409 once the run is no longer active.
void start(ServerState& state, const std::string& run_id) {
  RunAttempt attempt;
  attempt.run_id = run_id;
  attempt.project_id = "p";
  state.start_run_attempt(attempt);
}

TEST(PromptPrefixIndex, MatchesTheDirectReadingOnRandomRuns) {
  // The output of mt19937 is fixed by the C++ standard, and the draws use plain modulo instead of
  // a library distribution, so a failing run and call number can be reproduced elsewhere.
  std::mt19937 random(7);
  for (int run = 0; run < 20; ++run) {
    ServerState& state = new_state();
    const std::string run_id = "run-" + std::to_string(run);
    start(state, run_id);
    std::vector<std::string> node_ids;
    for (int call = 0; call < 25; ++call) {
      // Conversations drawn from few messages share prefixes often.
      std::vector<std::string> messages;
      // One to six messages out of three texts.
      const int length = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < length; ++i) messages.push_back("m" + std::to_string(random() % 3));
      const std::string input = chat_input(messages);
      // Read before the call is prepared, so that the expected suffix is measured against earlier
      // calls and not against the call itself. No rows yet counts as an empty list.
      const auto rows = state.get_active_llm_call_rows(run_id).value_or(std::vector<json::Value>{});
      const std::string expected = compute_prompt_suffix_json_for_run(run_id, input, kApi, rows);
      // Sometimes a call is prepared again under the same id, or as a tool.
      std::optional<std::string> node_id;
      // About one call in five reuses an earlier id once there is one. The index must then forget
      // the input that id had before, or it would find prefixes that the rows no longer contain.
      if (!node_ids.empty() && random() % 5 == 0) node_id = node_ids[random() % node_ids.size()];
      const std::optional<std::string> kind = random() % 7 == 0 ? std::optional<std::string>("tool") : std::nullopt;
      const auto prepared = prepare_recorded_llm_call(
          state, {.run_id = run_id, .input_json = input, .api_type = kApi, .node_uuid = node_id, .node_kind = kind});
      // Tool calls are left out because they keep the suffix given to them, and none is given
      // here.
      if (!kind) EXPECT_EQ(prepared.prompt_suffix_json, expected) << "run " << run << " call " << call;
      node_ids.push_back(prepared.node_uuid);
      if (random() % 3 == 0) {
        // A finalize that reports another input replaces what later calls compare with.
        FinalizeCallRequest finalize;
        // One message replaces the whole conversation of this call, so later iterations compute
        // their expected suffix from rows that hold the new input.
        finalize.run_id = run_id;
        finalize.node_uuid = prepared.node_uuid;
        finalize.input_json = chat_input({"m" + std::to_string(random() % 3)});
        finalize.output_json = R"({"raw": {}, "to_show": {}})";
        finalize_recorded_llm_call(state, finalize);
      }
    }
    state.finish_active_run(run_id);
  }
}

TEST(CallPreparation, NodeIdsKindsAndRunState) {
  ServerState& state = new_state();
  start(state, "r");
  const auto fresh = prepare_recorded_llm_call(state, {.run_id = "r", .input_json = chat_input({"a"}), .api_type = kApi});
  // The text form of a UUID: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(fresh.node_uuid.size(), 36u);
  EXPECT_EQ(fresh.node_kind, "llm");
  EXPECT_FALSE(fresh.input_raw.has_value());
  EXPECT_TRUE(fresh.retrieval_input.has_value());

  // A tool call keeps the given suffix and gets no retrieval input, priors or not.
  const auto tool = prepare_recorded_llm_call(state, {.run_id = "r",
                                                      .input_json = chat_input({"a"}),
                                                      .api_type = kApi,
                                                      .node_uuid = "given",
                                                      .node_kind = "tool",
                                                      .prompt_suffix_json = "[\"kept\"]",
                                                      .prepare_runtime_priors = true});
  EXPECT_EQ(tool.node_uuid, "given");
  EXPECT_EQ(tool.prompt_suffix_json, "[\"kept\"]");
  EXPECT_FALSE(tool.retrieval_input.has_value());

  // An api type without runtime priors computes the retrieval input instead.
  const auto other = prepare_recorded_llm_call(
      state, {.run_id = "r", .input_json = chat_input({"b"}), .api_type = "some.Other.call", .prepare_runtime_priors = true});
  EXPECT_TRUE(other.retrieval_input.has_value());

  // Unreadable input: best-effort parts fall back, the call is still recorded.
  const auto unreadable = prepare_recorded_llm_call(state, {.run_id = "r", .input_json = "{oops", .api_type = kApi});
  // The empty list stands in for a suffix that could not be computed. The row lookup below then
  // shows that the failure did not stop the recording.
  EXPECT_EQ(unreadable.prompt_suffix_json, "[]");
  EXPECT_FALSE(unreadable.retrieval_input.has_value());
  EXPECT_TRUE(state.get_active_llm_call_row("r", unreadable.node_uuid).has_value());

  state.finish_active_run("r");
  // Caught by hand because both the status and the message are checked, which EXPECT_THROW cannot
  // do.
  try {
    prepare_recorded_llm_call(state, {.run_id = "r", .input_json = chat_input({"a"}), .api_type = kApi});
    FAIL() << "a finished run was prepared";
  } catch (const RouteFailure& failure) {
    EXPECT_EQ(failure.status, 409);
    EXPECT_STREQ(failure.what(), "Run is not active: r");
  }
}

TEST(CallFinalization, StatusErrorAndOutput) {
  ServerState& state = new_state();
  start(state, "f");
  // Gives each case a new node, so that one finalize does not see the output or error of another.
  const auto prepare = [&] {
    return prepare_recorded_llm_call(state, {.run_id = "f", .input_json = chat_input({"q"}), .api_type = kApi}).node_uuid;
  };
  // Lets the caller fill in the request, then returns the resulting status with the stored row.
  // The row is dereferenced without a check, so for an unknown node the finalize call has to throw
  // first.
  const auto finalize = [&](const std::string& node, auto&& fill) {
    FinalizeCallRequest request;
    request.run_id = "f";
    request.node_uuid = node;
    fill(request);
    const std::string status = finalize_recorded_llm_call(state, request);
    return std::make_pair(status, *state.get_active_llm_call_row("f", node));
  };
  const std::string rate_limited = R"({"raw": {"status_code": 429, "body": "slow down"}, "to_show": {}})";

  // No api_type in the body: the one recorded at prepare is used.
  auto [derived, derived_row] = finalize(prepare(), [&](auto& r) { r.output_json = rate_limited; });
  // The request names no status, so it is derived from the recorded output, where status code 429
  // makes the call an error.
  EXPECT_EQ(derived, "error");
  EXPECT_NE(derived_row["error"].get<std::string>().find("http_error"), std::string::npos);

  auto [forced, forced_row] = finalize(prepare(), [&](auto& r) {
    r.output_json = rate_limited;
    r.status = "success";
  });
  // A status in the request wins over the derived one, but the error found in the output is still
  // recorded beside it.
  EXPECT_EQ(forced, "success");
  EXPECT_TRUE(forced_row["error"].is_string());

  auto [given, given_row] = finalize(prepare(), [&](auto& r) { r.error_json = R"({"b": 1,  "a": 2})"; });
  EXPECT_EQ(given, "error");
  // The double space and the keys out of order show that the text is stored as given, without
  // being parsed and written again.
  EXPECT_EQ(given_row["error"], R"({"b": 1,  "a": 2})");
  // An error object that is empty in any form is no error, as on the graph node.
  for (const char* empty : {"[]", "0", "false", "null", "{}", R"("")"}) {
    EXPECT_EQ(finalize(prepare(), [&](auto& r) { r.error_json = empty; }).first, "success") << empty;
  }

  // An empty api type in the body counts as none: the one recorded at prepare is used.
  auto [typed, typed_row] = finalize(prepare(), [&](auto& r) {
    r.api_type = "";
    r.output_json = rate_limited;
  });
  EXPECT_EQ(typed, "error");
  EXPECT_EQ(typed_row["api_type"], kApi);

  // The same node is finalized twice: the first call stores an output, and the second has to turn
  // it back into null without making the call an error.
  const std::string node = prepare();
  finalize(node, [&](auto& r) { r.output_json = R"({"raw": {"x": 1}, "to_show": {"x": 1}})"; });
  auto [cleared, cleared_row] = finalize(node, [&](auto& r) { r.clear_output = true; });
  EXPECT_EQ(cleared, "success");
  EXPECT_TRUE(cleared_row["output_json"].is_null());

  // Reduces the outcome to one string, such as "404 " followed by the message, so that a single
  // comparison covers both. "accepted" means that nothing was thrown.
  const auto refused = [&](auto&& fill) {
    try {
      finalize("missing", fill);
    } catch (const RouteFailure& failure) {
      return std::to_string(failure.status) + " " + failure.what();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refused([](auto&) {}), "404 Active LLM call not found for run f: missing");

  // Neither the body nor the prepared call names an api type.
  const std::string untyped =
      prepare_recorded_llm_call(state, {.run_id = "f", .input_json = chat_input({"q"}), .api_type = ""}).node_uuid;
  // Preparing accepts an empty api type. The requirement is enforced at finalize, which fails with
  // 400 once neither source supplies one.
  try {
    finalize(untyped, [](auto&) {});
    ADD_FAILURE() << "accepted";
  } catch (const RouteFailure& failure) {
    EXPECT_EQ(std::to_string(failure.status) + " " + failure.what(), "400 finalize requires api_type");
  }
  state.finish_active_run("f");
}

}  // namespace
}  // namespace tarnel::server

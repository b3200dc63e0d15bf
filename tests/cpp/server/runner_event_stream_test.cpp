/*
 * Opens event streams for runs and checks who gets one, what it carries and what its end does to
 * the run. A run is started and given an event queue before its stream is opened; the stream then
 * takes events from that queue. When the stream ends, it cleans up the queue and run it was opened
 * for, but not a later attempt under the same id.
 */
#include <gtest/gtest.h>

#include "server/http/event_stream.hpp"
#include "server/push/push_hub.hpp"
#include "server/push/push_routes.hpp"
#include "server/push/runner_event_queue.hpp"
#include "server/state/server_state.hpp"

namespace tarnel::server {
namespace {

class RunnerEventStream : public ::testing::Test {
 protected:
  // Calls the route's handler directly, without a server. Tasks handed to the executor run at once
  // on the calling thread, so the tests can check the state right after the stream ends, without
  // waiting.
  http::Response open(const std::string& run_id, const PushRouteAccess& access = {}) {
    http::Request request;
    request.method = "GET";
    request.path = "/runner/events/" + run_id;
    return open_runner_event_stream(state_, access, request, run_id, [](std::function<void()> task) { task(); });
  }

  ServerState state_{ServerStateOptions{.write_snapshot = [](const storage::ActiveRunSnapshot&) {},
                                        .push_store_reads = std::make_shared<PushStoreReads>()}};
};

TEST_F(RunnerEventStream, UnregisteredRunIsRefused) {
  const auto response = open("r");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, R"({"error":"Run not registered"})");
}

TEST_F(RunnerEventStream, StreamCarriesEventsAndItsEndInterruptsARunningRun) {
  state_.start_run_attempt({.run_id = "r"});
  auto queue = state_.create_runner_event_queue("r");
  queue->put(json::Value{{"type", "shutdown"}});  // waits for the stream
  const auto response = open("r");
  ASSERT_EQ(response.status, 200);
  ASSERT_TRUE(response.stream);
  EXPECT_EQ(response.headers.get("x-accel-buffering"), "no");
  // One event is one "data:" line followed by a blank line, which ends the event in the
  // server-sent events format.
  EXPECT_EQ(response.stream->take().frame, "data: {\"type\": \"shutdown\"}\n\n");

  // The runner is connected, so the orphan sweep leaves it alone.
  EXPECT_TRUE(state_.get_run_snapshot().runs.at("r").sse_connected);

  response.stream->ended(true);
  EXPECT_FALSE(state_.get_runner_event_queue("r"));
  EXPECT_FALSE(state_.has_active_run("r"));
  // The interrupted run is not left as running: it is no longer active and its status reads
  // "finished".
  EXPECT_EQ(state_.get_run_status("r"), "finished");
}

TEST_F(RunnerEventStream, StreamEndAfterTheRunFinishedLeavesItsNextAttemptAlone) {
  state_.start_run_attempt({.run_id = "r"});
  state_.create_runner_event_queue("r");
  const auto response = open("r");
  state_.finish_active_run("r");
  // A new attempt of the same run registers a new queue before the old stream ends.
  state_.start_run_attempt({.run_id = "r"});
  auto second = state_.create_runner_event_queue("r");
  // Both attempts share the id "r", so cleaning up by id alone would remove the second queue and
  // end the new attempt.
  response.stream->ended(true);
  EXPECT_EQ(state_.get_runner_event_queue("r"), second);
  EXPECT_TRUE(state_.has_active_run("r")) << "the new attempt is not the old stream's to end";
}

TEST_F(RunnerEventStream, OutsideLocalModeAnActiveRunNeedsItsProjectAndAnAgent) {
  PushRouteAccess access{.local_mode = false};
  state_.start_run_attempt({.run_id = "no-project"});
  // No identity check is installed yet either, but the answer names the project, so the scope is
  // checked before the agent.
  EXPECT_EQ(open("no-project", access).body, R"({"detail":"Run is missing project scope: no-project"})");

  state_.start_run_attempt({.run_id = "r", .project_id = "p"});
  state_.create_runner_event_queue("r");
  EXPECT_EQ(open("r", access).status, 401) << "no identity check installed: refused";
  // The check receives the run's own project. Returning nothing admits the request; a returned
  // response refuses it.
  access.require_agent_access = [](const http::Request&, const std::string& project) -> std::optional<http::Response> {
    if (project == "p") return std::nullopt;
    return http::detail_response(403, "Forbidden");
  };
  EXPECT_EQ(open("r", access).status, 200);
}

}  // namespace
}  // namespace tarnel::server

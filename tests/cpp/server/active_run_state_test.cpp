/*
 * Checks the in-memory state of a run and the cycle that writes it out. Changes mark parts of the
 * run dirty, snapshot() copies what is dirty together with version numbers, and
 * clear_dirty_versions() takes that snapshot back once it has been written. A part that changed in
 * between has a newer version and stays dirty, so the order of change, snapshot and clear matters
 * in many tests. Others cover calls, metrics, prior metadata, annotation focus, runtime, session
 * texts and the key order of the rows.
 */
#include "server/state/active_run_state.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarnel::server {
namespace {

using json::Value;

// Registers "score" as a float metric, which the metrics test relies on for its kind conflict.
ActiveRunState make_run() {
  ActiveRunInit init;
  init.run_id = "run-1";
  init.project_id = "p";
  init.metric_kinds = {{"score", "float"}};
  return ActiveRunState(std::move(init));
}

PreparedCallFields prepared(const std::string& uuid, const std::string& input = R"({"raw": {}})") {
  return {.node_uuid = uuid, .input_json = input, .api_type = "httpx.Client.send"};
}

// Returns the keys in iteration order, so comparing the result also checks the order in which a
// row was filled.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(ActiveRunState, CleanStateHasNoSnapshot) {
  ActiveRunState run = make_run();
  EXPECT_FALSE(run.snapshot().has_value());
  run.mark_dirty({"log"});
  ASSERT_TRUE(run.snapshot().has_value());
  // Taking a snapshot does not clean the run: this is the second one since mark_dirty and it still
  // reports "log".
  EXPECT_EQ(run.snapshot()->dirty_kinds(), (std::set<std::string>{"log"}));
}

TEST(ActiveRunState, SnapshotCopiesLargePartsOnlyWhenDirty) {
  ActiveRunState run = make_run();
  // Appending alone does not make the next snapshot carry the log text. The text appears after the
  // explicit mark_dirty further down.
  run.append_log("long log");
  run.change_graph([](graph::LiveRunGraph& graph) { graph.add_node({.uuid = "n1"}, {}); });
  auto snap = run.snapshot();
  EXPECT_EQ(snap->graph.nodes.size(), 1u);
  EXPECT_EQ(snap->log, "");
  run.clear_dirty_versions(*snap);
  run.mark_dirty({"log"});
  snap = run.snapshot();
  EXPECT_EQ(snap->log, "long log");
  // The graph was cleaned with the first snapshot, so it is left out here although the run still
  // holds its node.
  EXPECT_TRUE(snap->graph.nodes.empty());
}

TEST(ActiveRunState, ChangeDuringAWriteSurvivesTheMarkClean) {
  ActiveRunState run = make_run();
  run.record_prepared_call(prepared("n1"));
  run.record_prepared_call(prepared("n2"));
  const auto first = run.snapshot();
  ASSERT_EQ(first->llm_calls.size(), 2u);

  // While `first` is being written, n1 is finalized.
  run.finalize_call({.node_uuid = "n1", .output_json = std::string("{\"ok\": 1}"), .status = "success"});
  // Clears n2, whose version still matches the snapshot. n1 has moved on since then and must be
  // written again.
  run.clear_dirty_versions(*first);

  ASSERT_TRUE(run.dirty());
  const auto second = run.snapshot();
  ASSERT_EQ(second->llm_calls.size(), 1u);
  EXPECT_EQ(second->llm_calls[0]["node_uuid"], "n1");
  EXPECT_EQ(second->llm_calls[0]["status"], "success");
  EXPECT_EQ(second->llm_calls[0]["output_json"], "{\"ok\": 1}");
  // Nothing changed after the second snapshot, so this clear leaves the run clean.
  run.clear_dirty_versions(*second);
  EXPECT_FALSE(run.dirty());
}

TEST(ActiveRunState, ReplacingPrepareKeepsRaisingTheCallCounter) {
  ActiveRunState run = make_run();
  run.record_prepared_call(prepared("n1"));
  const auto flushed = run.snapshot();
  // The call is replaced during the write: the new call must not look flushed.
  run.record_prepared_call(prepared("n1", R"({"raw": {"second": true}})"));
  // If the replacing call restarted its counter, its version would equal the one in the flushed
  // snapshot and the new input would never be written.
  run.clear_dirty_versions(*flushed);
  ASSERT_TRUE(run.dirty());
  EXPECT_EQ(run.snapshot()->llm_calls.at(0)["input_json"], R"({"raw": {"second": true}})");
  // Replacing a call must not list it twice.
  EXPECT_EQ(run.call_order(), std::vector<std::string>{"n1"});
}

TEST(ActiveRunState, OneWriteCarriesItsCallsInTheOrderTheyWerePrepared) {
  ActiveRunState run = make_run();
  // The order is neither alphabetical nor by latest change, so sorting by name or moving "c" to
  // the end after its replacement would fail the test.
  for (const char* uuid : {"c", "a", "b"}) run.record_prepared_call(prepared(uuid));
  run.record_prepared_call(prepared("c", R"({"raw": {"again": true}})"));  // a replaced call keeps its place
  const auto calls = run.snapshot()->llm_calls;
  std::vector<std::string> written;
  for (std::size_t i = 0; i < calls.size(); ++i) written.push_back(calls.at(i)["node_uuid"]);
  EXPECT_EQ(written, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(ActiveRunState, FinalizeOfAnUnknownCall) {
  ActiveRunState run = make_run();
  // The inner try checks the message and throws again, so that EXPECT_THROW still sees the
  // exception type.
  EXPECT_THROW(
      {
        try {
          run.finalize_call({.node_uuid = "ghost", .status = "success"});
        } catch (const ActiveRunError& e) {
          EXPECT_STREQ(e.what(), "Cannot finalize unknown LLM call without input: ghost");
          throw;
        }
      },
      ActiveRunError);
  // The refused call must leave no trace that would cause a write.
  EXPECT_FALSE(run.dirty());

  // An unknown call is accepted when the request brings its own input. The prompt suffix was not
  // given and becomes an empty JSON list.
  const auto& call = run.finalize_call({.node_uuid = "n1",
                                        .api_type = std::string("httpx.Client.send"),
                                        .input_json = std::string("{}"),
                                        .output_json = std::string("{}"),
                                        .status = "error",
                                        .error_json = std::string(R"({"kind": "http_error"})")});
  EXPECT_EQ(call.status, "error");
  EXPECT_EQ(call.prompt_suffix_json, "[]");
  EXPECT_EQ(call.error, R"({"kind": "http_error"})");
}

TEST(ActiveRunState, FinalizeClearsOnlyTheEmbeddingsItsChangesInvalidate) {
  ActiveRunState run = make_run();
  run.record_prepared_call(prepared("n1"));
  // Sets both embeddings with their model and version again, because the finalize calls below
  // remove part of them.
  auto embed = [&] {
    run.update_llm_call_embeddings("n1", storage::Bytes{1, 2, 3, 4}, storage::Bytes{5, 6, 7, 8}, "m", "v1");
  };
  embed();
  // A new retrieval input makes its own embedding stale and keeps the one of the output. The model
  // id is dropped although one embedding remains.
  run.finalize_call({.node_uuid = "n1", .status = "success", .retrieval_input = std::string("ctx")});
  // The pointer is read again after later updates, so it relies on the stored call being changed
  // in place.
  const ActiveLlmCall* call = run.find_call("n1");
  EXPECT_FALSE(call->retrieval_input_embedding);
  EXPECT_TRUE(call->output_embedding);
  EXPECT_FALSE(call->embedding_model_id);

  embed();
  run.finalize_call({.node_uuid = "n1", .output_json = std::string("{}"), .status = "success"});
  // Clearing needs its own flag, since a request without output_json, like the first finalize
  // above, leaves the output embedding alone.
  run.finalize_call({.node_uuid = "n1", .status = "success", .clear_output = true});
  EXPECT_FALSE(call->output_json);
  EXPECT_FALSE(call->output_embedding);
  EXPECT_TRUE(call->retrieval_input_embedding);
  EXPECT_FALSE(call->embedding_source_version);
  // An unknown call is reported with false here, while finalize_call throws for one.
  EXPECT_FALSE(run.update_llm_call_embeddings("unknown", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
}

TEST(ActiveRunState, RejectedMetricsChangeNothing) {
  ActiveRunState run = make_run();
  run.add_metrics({{"a", true}, {"b", std::int64_t{2}}});
  // Copies taken before the bad batches, to show that a refused batch is not applied in part.
  const Value before = run.custom_metrics;
  const auto kinds_before = run.metric_kinds;

  struct Case {
    metrics::MetricMap batch;
    std::string message;
  };
  // Each batch mixes a new metric with a bad one, and the new one must not be kept. The first
  // message names both repeated metrics in alphabetical order. In the second an integer 1 is
  // refused for the float metric "score", without conversion.
  const std::vector<Case> cases = {
      {{{"new", 1.5}, {"b", std::int64_t{3}}, {"a", false}}, "Metrics already logged for this run: a, b"},
      {{{"fresh", true}, {"score", std::int64_t{1}}}, "Metric 'score' is already registered as kind 'float' for this project."},
  };
  for (const auto& c : cases) {
    try {
      run.add_metrics(c.batch);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const ActiveRunError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(run.custom_metrics, before);
    EXPECT_EQ(run.metric_kinds, kinds_before);
  }
  // The result holds the earlier metrics as well as the new one, and the dump shows that boolean,
  // integer and float keep their types.
  const Value all = run.add_metrics({{"score", 0.5}});
  EXPECT_EQ(all.dump(), R"({"a":true,"b":2,"score":0.5})");
}

TEST(ActiveRunState, PriorMetadataIsRecordedOncePerNode) {
  ActiveRunState run = make_run();
  // Ids are trimmed, blank ones are dropped and the rest is sorted: " p2 ", "p1" and "  " become
  // p1 and p2.
  const Value payload = Value::parse(R"({"retrieval_id": "r1", "applied_priors": [{"prior_id": " p2 "}, {"prior_id": "p1"}, {"prior_id": "  "}]})");
  const auto& record = run.record_prior_metadata("n1", payload);
  // The payload names no tier or status, so these are the defaults.
  EXPECT_EQ(record.latency_tier, "MEDIUM");
  EXPECT_EQ(record.retrieval_status, "pending");
  EXPECT_TRUE(record.created_at.has_value());
  try {
    // The second record for n1 is refused even though its payload is empty, and the message names
    // the retrieval id stored first.
    run.record_prior_metadata("n1", Value::object());
    ADD_FAILURE();
  } catch (const ActiveRunError& e) {
    EXPECT_STREQ(e.what(), "prior retrieval metadata already recorded for run run-1 node n1 (retrieval_id=r1)");
  }
  const auto snap = run.snapshot();
  ASSERT_EQ(snap->priors_applied.size(), 2u);
  EXPECT_EQ(snap->priors_applied[0].prior_id, "p1");
  EXPECT_EQ(snap->priors_applied[1].prior_id, "p2");
  // Still 1, so the refused attempt did not raise the version.
  EXPECT_EQ(snap->dirty_prior_retrieval_versions.at("n1"), 1);
  run.clear_dirty_versions(*snap);
  EXPECT_FALSE(run.dirty());
  // A missing id gets a fresh UUID.
  EXPECT_EQ(run.record_prior_metadata("n2", Value::object()).retrieval_id.size(), 36u);
}

TEST(ActiveRunState, AnnotationFocusMarksOnlyFlippedCalls) {
  ActiveRunState run = make_run();
  run.record_prepared_call(prepared("n1"));
  run.record_prepared_call(prepared("n2"));
  // Writes off the two prepared calls first, so that what is dirty afterwards comes from the focus
  // change alone.
  run.clear_dirty_versions(*run.snapshot());
  // The argument is the full set of focused calls. n2 flips from off to on and n1 stays off, so a
  // single call is written.
  EXPECT_TRUE(run.apply_annotation_focus_diff({"n2"}));
  EXPECT_EQ(run.snapshot()->llm_calls.size(), 1u);
  run.clear_dirty_versions(*run.snapshot());
  // The same set again flips nothing, which returns false and causes no write.
  EXPECT_FALSE(run.apply_annotation_focus_diff({"n2"}));
  EXPECT_FALSE(run.dirty());
}

TEST(ActiveRunState, CallRowCountsCharactersAndKeepsItsKeyOrder) {
  ActiveRunState run = make_run();
  const Value row = run.record_prepared_call(prepared("n1", "\"é😀\"")).to_row();
  // Counts characters: two quotes, é and the emoji make 4, where UTF-8 needs 8 bytes.
  EXPECT_EQ(row["input_size"], 4);
  // A missing output has a null size, which keeps it apart from an empty one.
  EXPECT_TRUE(row["output_size"].is_null());
  EXPECT_EQ(keys(row), (std::vector<std::string>{
                           "run_id", "node_uuid", "input_json", "input_size", "output_json", "output_size", "label",
                           "api_type", "node_kind", "prompt_suffix_json", "retrieval_input",
                           "retrieval_input_embedding", "output_embedding", "embedding_model_id",
                           "embedding_source_version", "stack_trace", "status", "annotation_focus",
                           "latency_seconds", "error", "input_tokens", "output_tokens", "timestamp", "llm_verdict",
                           "overwritten_input", "overwritten_output", "model_provider"}));
}

TEST(ActiveRunState, RunRowsAndRuntime) {
  ActiveRunInit init;
  init.run_id = "r";
  // The first part is the local time and the second its offset in seconds. The text keeps 10:00
  // and appends +02:00 for 7200, without shifting the hour.
  init.timestamp = storage::DateTime{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{10},
                                     std::chrono::seconds{7200}};
  init.runtime_started_at = monotonic_seconds();
  ActiveRunState run(std::move(init));
  const Value row = run.to_run_row();
  EXPECT_EQ(row["timestamp"], "2024-05-01T10:00:00+02:00");
  EXPECT_TRUE(row["active_runtime_seconds"].is_number());
  EXPECT_EQ(keys(row), (std::vector<std::string>{"run_id", "session_id", "status", "timestamp", "runtime_seconds",
                                                 "active_runtime_seconds", "code_version", "name", "run_name",
                                                 "custom_metrics", "thumb_label", "session_input",
                                                 "session_input_summary", "session_output",
                                                 "session_output_summary", "tags", "project_id"}));
  // The notes appear in the detail row and not among the keys of the run row above. This run set
  // none, so the text is the default.
  EXPECT_EQ(run.to_detail_row()["notes"], "Take notes.");

  // An interrupted run keeps its elapsed time as active runtime and gets no final runtime.
  run.interrupt_runtime();
  EXPECT_FALSE(run.runtime_seconds);
  ASSERT_TRUE(run.active_runtime_seconds);
  EXPECT_GE(*run.active_runtime_seconds, 0.0);

  ActiveRunState finished = make_run();
  finished.runtime_started_at = monotonic_seconds();
  // Finishing does the reverse: the final runtime is set, and the active runtime and the start
  // time are cleared.
  finished.finalize_runtime();
  EXPECT_TRUE(finished.runtime_seconds);
  EXPECT_FALSE(finished.active_runtime_seconds);
  EXPECT_FALSE(finished.runtime_started_at);
  // Without an offset the text ends after the seconds.
  EXPECT_EQ(iso_timestamp_value(storage::DateTime{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}, std::nullopt}),
            "2024-05-01T00:00:00");
}

TEST(ActiveRunState, SessionIoSummariesFollowTheirSource) {
  ActiveRunState run = make_run();
  run.update_session_io("input", "question");
  // The summary comes with the text it was made from and is stored if that text is still the
  // current one. A summary that arrives late for an older question is dropped.
  EXPECT_FALSE(run.update_session_io_summary_if_current("input", "older question", "s"));
  EXPECT_TRUE(run.update_session_io_summary_if_current("input", "question", "s"));
  // New input removes the summary of the old one, so the two never disagree.
  run.update_session_io("input", "question 2");
  EXPECT_FALSE(run.session_input_summary);
  EXPECT_THROW(run.update_session_io("middle", "x"), ActiveRunError);
}

}  // namespace
}  // namespace tarnel::server

/*
 * Runs the llm_calls queries against a real pool in a temporary folder. A test builds rows with
 * call(), writes them with the upsert, and then reads the table directly through stored() or
 * through the query being tested. Only the token chart needs rows in runs; the other tests store
 * calls for a run `r` that was never added. Each test gets a new fixture and so starts with an
 * empty store.
 */
#include "storage/sqlite/llm_calls.hpp"

#include <gtest/gtest.h>

#include "storage/sqlite/runs.hpp"
#include "storage/sqlite/sqlite_error.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::storage::sqlite {
namespace {

using json::Value;

Value parse(const char* text) { return json::parse_tolerant(text); }

class SqliteLlmCalls : public ::testing::Test {
 protected:
  SqliteLlmCalls() : pool_(testing::test_pool_options(folder_, 2)) {}

  void add_run(const std::string& run_id, const std::string& timestamp, const std::string& parent = "") {
    runs::NewRun run;
    run.run_id = run_id;
    // Without a parent the run points to itself, which marks it as top-level. The token chart
    // leaves out runs that have another parent.
    run.parent_run_id = parent.empty() ? run_id : parent;
    run.name = run_id;
    run.default_graph = R"({"nodes": [], "edges": []})";
    run.timestamp = timestamp;
    run.env_json = "{}";
    run.project_id = "p";
    runs::add_run_query(pool_, run);
  }

  // A call row as a live run hands it to the flush.
  static Row call(const std::string& node_uuid, const std::string& timestamp = "2024-05-01 10:00:00") {
    // Sizes, token counts and model fields are absent on purpose: the upsert has to derive them or
    // fill in defaults.
    return Row{{"run_id", "r"},           {"node_uuid", node_uuid}, {"input_json", R"({"raw": {}})"},
               {"output_json", nullptr},  {"api_type", "httpx.Client.send"}, {"node_kind", "llm"},
               {"status", "in_flight"},   {"timestamp", timestamp}};
  }

  // The call must exist, since the result is dereferenced without a check. Reading the raw columns
  // keeps fallbacks made by the read queries out of the picture.
  Row stored(const std::string& node_uuid) {
    return *pool_.query_one("SELECT * FROM llm_calls WHERE run_id = 'r' AND node_uuid = ?", {node_uuid});
  }

  // Keeps the order of the rows, so comparing the result also checks the sorting.
  std::vector<std::string> uuids(const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["node_uuid"]);
    return out;
  }

  // Declared before pool_, whose options are made from this folder in the constructor.
  testing::TempFolder folder_;
  ConnectionPool pool_;
};

TEST_F(SqliteLlmCalls, LaterFlushRewritesTheRowButKeepsItsFirstTimestamp) {
  upsert_llm_call_snapshots_query(pool_, {call("a", "2024-05-01 10:00:00")});
  Row finalized = call("a", "2024-05-01 11:11:11");
  // The row carries no token columns. The 12 and 3 expected below are taken out of the usage
  // object in this text.
  finalized["output_json"] = R"({"raw": {"content": {"usage": {"prompt_tokens": 12, "completion_tokens": 3}}}})";
  finalized["status"] = "success";
  finalized["latency_seconds"] = 1.5;
  upsert_llm_call_snapshots_query(pool_, {finalized});

  const Row row = stored("a");
  EXPECT_EQ(row["timestamp"], "2024-05-01 10:00:00");
  EXPECT_EQ(row["status"], "success");
  EXPECT_EQ(row["latency_seconds"], 1.5);
  EXPECT_EQ(row["input_tokens"], 12);
  EXPECT_EQ(row["output_tokens"], 3);
}

TEST_F(SqliteLlmCalls, MissingValuesTakeTheirDefaultsAndSizesCountCharacters) {
  Row row = call("a");
  row["input_json"] = "\"h\xc3\xa9\"";  // 4 characters, 5 bytes
  row["status"] = "";
  row["prompt_suffix_json"] = nullptr;
  row["annotation_focus"] = true;
  row["output_embedding"] = Value::binary({1, 2, 3, 4});
  Row sized = call("b");
  // Given sizes win over the measured ones: the text `7` is read as 7 although the input has 11
  // characters, and 3.9 is cut to 3, not rounded to 4.
  sized["input_size"] = "7";
  sized["output_json"] = "{}";
  sized["output_size"] = 3.9;
  upsert_llm_call_snapshots_query(pool_, {row, sized});

  const Row a = stored("a");
  EXPECT_EQ(a["input_size"], 4);
  // Without an output text there is nothing to measure, so the size stays NULL and does not become
  // 0.
  EXPECT_EQ(a["output_size"], nullptr);
  EXPECT_EQ(a["status"], "success");
  EXPECT_EQ(a["prompt_suffix_json"], "[]");
  EXPECT_EQ(a["model_provider"], "");
  EXPECT_EQ(a["annotation_focus"], 1);
  EXPECT_EQ(a["output_embedding"], Value::binary({1, 2, 3, 4}));
  EXPECT_EQ(stored("b")["input_size"], 7);
  EXPECT_EQ(stored("b")["output_size"], 3);
}

TEST_F(SqliteLlmCalls, OneBadRowWritesNothingOfTheFlush) {
  Row bad = call("b");
  bad["status"] = "done";  // refused by the table's CHECK
  // The good row comes first, so the empty table afterwards shows that it was rolled back together
  // with the bad one.
  EXPECT_THROW(upsert_llm_call_snapshots_query(pool_, {call("a"), bad}), SqliteError);
  EXPECT_EQ(pool_.query_all("SELECT * FROM llm_calls").size(), 0u);
  Row no_node = call("c");
  no_node.erase("node_uuid");
  EXPECT_THROW(upsert_llm_call_snapshots_query(pool_, {no_node}), std::invalid_argument);
}

TEST_F(SqliteLlmCalls, ReadsOrderByTimestampThenNodeAndFallBackToTextLengths) {
  Row late = call("a", "2024-05-01 12:00:00");
  Row early_b = call("b", "2024-05-01 09:00:00");
  Row early_c = call("c", "2024-05-01 09:00:00");
  // Written in neither time nor name order. b and c share a timestamp, so only the node id can put
  // b first.
  upsert_llm_call_snapshots_query(pool_, {late, early_c, early_b});
  // The upsert fills in sizes itself, so rows without them have to be made with direct SQL. With b
  // the lengths of the texts must step in; with c below the text is NULL too, and the size becomes
  // 0.
  pool_.execute(
      "UPDATE llm_calls SET input_size = NULL, output_json = 'xyz', output_size = NULL WHERE node_uuid = 'b'");
  pool_.execute("UPDATE llm_calls SET input_size = NULL, input_json = NULL WHERE node_uuid = 'c'");

  const Rows calls = get_llm_calls_for_run_query(pool_, "r");
  EXPECT_EQ(uuids(calls), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(calls[0]["input_size"], 11);  // the stored text {"raw": {}}
  EXPECT_EQ(calls[0]["output_size"], 3);
  EXPECT_EQ(calls[1]["input_size"], 0);

  const Rows metadata = get_llm_call_metadata_for_run_query(pool_, "r");
  // The metadata query must keep the order and the computed sizes of the full one while leaving
  // out the long texts.
  EXPECT_EQ(uuids(metadata), uuids(calls));
  EXPECT_FALSE(metadata[0].contains("input_json"));
  EXPECT_FALSE(metadata[0].contains("prompt_suffix_json"));
  EXPECT_EQ(metadata[0]["input_size"], 11);

  EXPECT_EQ(get_llm_call_full_query(pool_, "r", "a").value()["model_provider"], "");
  EXPECT_EQ(get_llm_call_full_query(pool_, "r", "missing"), std::nullopt);
}

TEST_F(SqliteLlmCalls, ColumnWritesChangeOnlyExistingCalls) {
  upsert_llm_call_snapshots_query(pool_, {call("a"), call("b")});
  set_overwritten_llm_call_query(pool_, "r", "a", "edited in", "replayed out");
  update_llm_call_embeddings_query(pool_, "r", "a", Bytes{0, 0, 128, 63}, std::nullopt, "model", "clean-v1");
  set_overwritten_llm_call_query(pool_, "r", "nope", "x", "y");  // nothing to change, no error

  Row a = stored("a");
  EXPECT_EQ(a["overwritten_input"], "edited in");
  EXPECT_EQ(a["overwritten_output"], "replayed out");
  EXPECT_EQ(a["retrieval_input_embedding"], Value::binary({0, 0, 128, 63}));
  EXPECT_EQ(a["embedding_model_id"], "model");

  clear_overwritten_llm_call_query(pool_, "r", "a");
  a = stored("a");
  EXPECT_EQ(a["overwritten_input"], nullptr);
  EXPECT_EQ(a["overwritten_output"], nullptr);

  set_annotation_focus_for_run_query(pool_, "r", {"a", "b", "a"});
  // The second call replaces the set and does not add to it: a falls back to 0 although it is not
  // named. The repeated a in the call before is accepted.
  set_annotation_focus_for_run_query(pool_, "r", {"b"});
  EXPECT_EQ(stored("a")["annotation_focus"], 0);
  EXPECT_EQ(stored("b")["annotation_focus"], 1);
}

TEST_F(SqliteLlmCalls, PrefixSearchIgnoresDashesAndMatchesLiterally) {
  upsert_llm_call_snapshots_query(
      pool_, {call("ABCD-1234", "2024-05-01 10:00:02"), call("abcd1299", "2024-05-01 10:00:01"), call("ab%d")});
  // Dashes and letter case are ignored, so `ABCD-1234` is compared as `abcd1234`. The matches come
  // in time order, :01 before :02.
  EXPECT_EQ(uuids(find_node_uuids_by_prefix_query(pool_, "r", "abcd12")),
            (std::vector<std::string>{"abcd1299", "ABCD-1234"}));
  // As a LIKE wildcard the percent sign would match all three nodes, and the underscore below
  // would match the two that begin with abcd.
  EXPECT_EQ(uuids(find_node_uuids_by_prefix_query(pool_, "r", "ab%")), std::vector<std::string>{"ab%d"});
  EXPECT_TRUE(find_node_uuids_by_prefix_query(pool_, "r", "a_cd").empty());
  EXPECT_TRUE(find_node_uuids_by_prefix_query(pool_, "other", "abcd").empty());
}

TEST_F(SqliteLlmCalls, TokenChartCountsLlmCallsOfTopLevelRunsWithBothCounts) {
  add_run("r", "2024-05-01 10:20:00");
  // Its call carries the default timestamp of 10:00:00 but is expected in the 11:00 bucket,
  // because the time of the run decides, not that of the call.
  add_run("s", "2024-05-01 11:59:59");
  add_run("sub", "2024-05-01 10:30:00", "r");
  add_run("old", "2024-04-01 10:00:00");
  const auto counted = [](const std::string& run_id, const std::string& node, int in, int out) {
    Row row = call(node);
    row["run_id"] = run_id;
    row["output_json"] = json::dumps(
        {{"raw", {{"content", {{"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}}}}}});
    return row;
  };
  Row tool = counted("r", "tool", 100, 100);
  tool["node_kind"] = "tool";
  // Has an input count but no output count, so the call is left out entirely and its 50 must not
  // appear in the sum.
  Row input_only = call("half");
  input_only["output_json"] = R"({"raw": {"content": {"usage": {"input_tokens": 50}}}})";
  upsert_llm_call_snapshots_query(pool_, {counted("r", "a", 10, 1), counted("r", "b", 5, 2), counted("s", "c", 7, 3),
                                          counted("sub", "d", 1000, 1000), counted("old", "e", 1000, 1000), tool,
                                          input_only});

  // Buckets of 3600 seconds put run r (10:20) at 10:00 with 10 + 5 = 15 in and 1 + 2 = 3 out. The
  // large numbers belong to a child run, a run outside the range and a tool call, so any of them
  // slipping in would be obvious.
  const Rows rows = get_tokens_timeseries_query(pool_, "p", "2024-05-01 00:00:00", "2024-05-01 23:59:59", 3600,
                                                std::nullopt);
  EXPECT_EQ(Value(rows), parse(R"([
      {"bucket_start": "2024-05-01 10:00:00", "input_tokens": 15, "output_tokens": 3},
      {"bucket_start": "2024-05-01 11:00:00", "input_tokens": 7, "output_tokens": 3}])"));
  EXPECT_THROW(get_tokens_timeseries_query(pool_, "p", "a", "b", 0, std::nullopt), std::invalid_argument);
}

TEST_F(SqliteLlmCalls, EmptyingTheStoreRemovesCallsAndRetrievals) {
  upsert_llm_call_snapshots_query(pool_, {call("a")});
  pool_.execute("INSERT INTO prior_retrievals (retrieval_id, run_id, node_uuid) VALUES ('x', 'r', 'a')");
  delete_all_llm_calls_query(pool_);
  EXPECT_TRUE(pool_.query_all("SELECT * FROM llm_calls").empty());
  EXPECT_TRUE(pool_.query_all("SELECT * FROM prior_retrievals").empty());
}

}  // namespace
}  // namespace tarnel::storage::sqlite

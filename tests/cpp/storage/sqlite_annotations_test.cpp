// Annotation records through the facade and the real SQLite backend.
#include <gtest/gtest.h>

#include "storage/annotation_screening_hooks.hpp"
#include "storage/errors.hpp"
#include "storage/sqlite_facade_fixture.hpp"

namespace tarnel::storage {
namespace {

using json::Value;

// Screening's helpers as far as these tests need them: chunk rows from a fixed
// hash, focus from the decision's "steps" list.
class RecordingHooks : public AnnotationScreeningHooks {
 public:
  // Keeps a reference and does not own the manager, so the hooks must be taken out before the
  // manager goes away.
  explicit RecordingHooks(DatabaseManager& db) : db_(db) {}
  // Writes one chunk row with the fixed hash "h1" through the facade, under the version it was
  // given. The tests can therefore tell from the table alone whether annotating a run called for a
  // rebuild.
  std::int64_t rebuild_annotation_run_chunks(const std::string& run_id, const std::string& version) override {
    db_.replace_annotation_run_chunks(
        run_id, version,
        {Row{{"run_id", run_id}, {"field", "input"}, {"source_version", version}, {"chunk_hash", "h1"},
             {"created_at", "t"}}});
    return 1;
  }
  std::vector<std::int64_t> extract_annotation_focus_step_ids(const Value& decision) override {
    // A decision without "steps" gives an empty list.
    return decision.value("steps", std::vector<std::int64_t>{});
  }
  TextList focused_node_uuids_for_step_ids(const RunGraph& graph, const std::vector<std::int64_t>& steps) override {
    TextList out;
    // Walks the nodes, so the result follows the order of the graph and not that of the steps, and
    // a step with no node is passed over.
    for (const auto& node : graph.nodes) {
      if (std::find(steps.begin(), steps.end(), node.step_id) != steps.end()) out.push_back(node.uuid);
    }
    return out;
  }

 private:
  DatabaseManager& db_;
};

class SqliteAnnotations : public testing::SqliteFacadeTest {
 protected:
  // The hooks are a setting outside the fixture, installed anew for each test with this fixture's
  // manager.
  void SetUp() override { set_annotation_screening_hooks(std::make_shared<RecordingHooks>(db_)); }
  // Takes the hooks out again, as they refer to a manager that belongs to this fixture.
  void TearDown() override { set_annotation_screening_hooks(nullptr); }

  // Run ids of the queue of project "p" in the order the query returns them, from the start and up
  // to 50, so a test can compare visibility and order at once.
  TextList queue(const std::string& sort_key = "interest_score", const std::string& dir = "desc") {
    TextList ids;
    for (const Row& row : db_.get_project_annotation_rows("p", "queue", 50, 0, sort_key, dir)) {
      ids.push_back(row["run_id"]);
    }
    return ids;
  }

  // Inserts the row with SQL, bypassing the facade, so that a test can start with a focus flag
  // already set.
  void add_call(const std::string& run_id, const std::string& node_uuid, int focus = 0) {
    pool_.execute("INSERT INTO llm_calls (run_id, node_uuid, node_kind, status, annotation_focus) VALUES (?, ?, "
                  "'llm', 'success', ?)",
                  {run_id, node_uuid, focus});
  }

  long long focus_count(const std::string& run_id) {
    return count("SELECT COUNT(*) FROM llm_calls WHERE run_id = ? AND annotation_focus = 1", {run_id});
  }
};

TEST_F(SqliteAnnotations, QueueVisibilityFollowsDecisionBasisAndAgentStatus) {
  // Four runs for four states: a pending status without a decision, a known decision basis, an
  // unknown basis, and features alone. The first two belong in the queue.
  for (const char* run : {"status", "novel", "other", "features"}) add_run(run, "p");
  db_.upsert_annotation_agent_status("status", "pending");
  db_.upsert_annotation_agent_decision("novel", {{"decision_basis", "novel_behavior"}});
  db_.upsert_annotation_agent_decision("other", {{"decision_basis", "something_else"}});
  db_.upsert_annotation_features("features", "v1", {{"b", 1}, {"a", 2}}, 0.1, 0.2, 0.3, 4);
  // Sorted by name so that the order is fixed; the default key would compare scores that these two
  // runs lack.
  EXPECT_EQ(queue("name", "asc"), (TextList{"novel", "status"}));
  EXPECT_EQ(db_.count_project_annotation_rows("p", "queue"), 2);
  // Given as b, a and stored as a, b: the keys are written in sorted order.
  EXPECT_EQ((*db_.get_annotation("features"))["features_json"], R"({"a": 2, "b": 1})");

  // The run has no decision, so the status was its one reason to be in the queue, and it drops
  // out.
  db_.clear_annotation_agent_status("status");
  EXPECT_EQ(queue(), TextList{"novel"});
  EXPECT_EQ(db_.count_project_annotation_rows("p", "queue"), 1);

  try {
    db_.upsert_annotation_agent_status("status", "done");
    // Leaves the test at once if no exception came; otherwise the handler compares the exact
    // message, which quotes the rejected value.
    FAIL() << "no error";
  } catch (const BadRequestError& error) {
    EXPECT_STREQ(error.what(), "Unsupported annotation agent status: 'done'");
  }
  // "hidden" is refused as a filter for reading rows, with its own message.
  try {
    db_.count_project_annotation_rows("p", "hidden");
    FAIL() << "no error";
  } catch (const BadRequestError& error) {
    EXPECT_STREQ(error.what(), "Unsupported annotation status: 'hidden'");
  }
}

TEST_F(SqliteAnnotations, QueueSortKeysDirectionsAndTies) {
  // The four dates run upwards by a day, so the order among equal sort values can be told from
  // them.
  add_run("waiting", "p", "2024-01-01 00:00:00");
  add_run("covered", "p", "2024-01-02 00:00:00");
  add_run("repeat_old", "p", "2024-01-03 00:00:00");
  add_run("repeat_new", "p", "2024-01-04 00:00:00");
  // This run has a status but no decision, which gives it its own place in the sort by decision
  // basis.
  db_.upsert_annotation_agent_status("waiting", "running");
  db_.upsert_annotation_agent_decision("covered", {{"decision_basis", "covered_by_success"}});
  db_.upsert_annotation_agent_decision("repeat_old", {{"decision_basis", "repeated_failure"}});
  db_.upsert_annotation_agent_decision("repeat_new", {{"decision_basis", "repeated_failure"}});
  EXPECT_EQ(queue("decision_basis", "asc"), (TextList{"waiting", "repeat_new", "repeat_old", "covered"}));
  // Descending turns the groups round but not the ties: `repeat_new` comes before `repeat_old` in
  // both directions, newest first.
  EXPECT_EQ(queue("decision_basis", "desc"), (TextList{"covered", "repeat_new", "repeat_old", "waiting"}));

  // The third number is the interest score, 0.9 here and 0.5 below. The other two runs have no
  // features and hence no score.
  db_.upsert_annotation_features("covered", "v", Value::object(), 0, 0, 0.9, 0);
  db_.upsert_annotation_features("repeat_old", "v", Value::object(), 0, 0, 0.5, 0);
  // An unknown key sorts by interest score (null as 0); "ASC" ascends, "ascending" does not.
  EXPECT_EQ(queue("no_such_key", "ASC"), (TextList{"repeat_new", "waiting", "repeat_old", "covered"}));
  EXPECT_EQ(queue("interest_score", "ascending"), (TextList{"covered", "repeat_old", "repeat_new", "waiting"}));
  // A limit of 2 after skipping 1. Newest first the order is `repeat_new`, `repeat_old`,
  // `covered`, `waiting`, so the page holds the middle two.
  const Rows page = db_.get_project_annotation_rows("p", "queue", 2, 1, "timestamp", "desc");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["run_id"], "repeat_old");
  // Fixes the number of columns as well, so a column added to or dropped from the query shows up
  // here.
  EXPECT_EQ(page[0].size(), 21u);
}

TEST_F(SqliteAnnotations, AnnotatingKeepsAgentWorkAndUnannotatingRemovesEverything) {
  add_run("r", "p");
  add_call("r", "n1");
  // Builds up the agent's work first, a decision and then features, so the checks after annotating
  // can show that it survives.
  db_.upsert_annotation_agent_decision("r", {{"decision_basis", "novel_behavior"}}, Value::array({{{"z", 1}}}));
  db_.upsert_annotation_features("r", "v", Value::object(), 0.1, 0.2, 0.3, 1);
  db_.update_annotation_trace_summary("r", "ignored on a queue entry");
  // The call returns without an error, but a run that is still queued gets no summary.
  EXPECT_TRUE((*db_.get_annotation("r"))["trace_summary"].is_null());

  db_.upsert_annotation("r", std::string("why"), true, std::string("summary"));
  // The second call gives no summary. The ground truth is replaced, while the summary from the
  // first call has to stay.
  db_.upsert_annotation("r", std::string("why again"), true);
  const Row annotated = *db_.get_annotation("r");
  EXPECT_EQ(annotated["annotated"], 1);
  EXPECT_EQ(annotated["groundtruth"], "why again");
  EXPECT_EQ(annotated["trace_summary"], "summary");
  EXPECT_EQ(annotated["interest_score"], 0.3);
  EXPECT_EQ(annotated["annotation_agent_decision_json"], R"({"decision_basis": "novel_behavior"})");
  // Two annotating calls leave one chunk row, not two, because the rows of a run are replaced and
  // not added to.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotation_run_chunks WHERE run_id = 'r'"), 1);
  EXPECT_EQ(db_.get_annotated_run_ids(std::string("p")), TextList{"r"});
  // Passing the run's own id gives 0 although the run is annotated.
  EXPECT_EQ(db_.count_annotated_runs(std::string("r")), 0);

  // Sets the flag directly, so that the two removals below can be told apart: the first must leave
  // it and the second must clear it.
  pool_.execute("UPDATE llm_calls SET annotation_focus = 1 WHERE run_id = 'r'");
  db_.delete_queued_annotation("r");  // annotated: left alone
  EXPECT_TRUE(db_.get_annotation("r"));
  EXPECT_EQ(focus_count("r"), 1);

  // Turning the annotation off removes the whole record, including the agent's decision and scores
  // kept until now, along with the chunks and the focus flags.
  db_.upsert_annotation("r", std::nullopt, false);
  EXPECT_FALSE(db_.get_annotation("r"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotation_run_chunks"), 0);
  EXPECT_EQ(focus_count("r"), 0);
}

TEST_F(SqliteAnnotations, DecisionFocusFollowsTheStoredGraph) {
  add_run("r", "p");
  add_run("no_graph", "p");
  // Node n1 starts with the focus and n2 without, so the test sees the flag move and not merely
  // appear.
  add_call("r", "n1", 1);
  add_call("r", "n2");
  add_call("no_graph", "m1", 1);
  // The graph maps step 1 to n1 and step 2 to n2; the focus is found through it.
  pool_.execute(
      R"(UPDATE runs SET graph_topology = '{"nodes": [{"uuid": "n1", "step_id": 1}, {"uuid": "n2", "step_id": 2}], "edges": []}' WHERE run_id = 'r')");
  pool_.execute("UPDATE runs SET graph_topology = NULL WHERE run_id = 'no_graph'");
  // Step 2 leads to n2. The flag on n1 must go as n2 gains it, which is why both the node and the
  // total of one are checked.
  db_.upsert_annotation_agent_decision("r", {{"decision_basis", "novel_behavior"}, {"steps", {2}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_calls WHERE run_id = 'r' AND annotation_focus = 1 AND node_uuid = 'n2'"),
            1);
  EXPECT_EQ(focus_count("r"), 1);
  // Without a graph step 1 can't be matched to a node, but the old flag on m1 is still cleared.
  db_.upsert_annotation_agent_decision("no_graph", {{"decision_basis", "novel_behavior"}, {"steps", {1}}});
  EXPECT_EQ(focus_count("no_graph"), 0);

  // Without screening installed the focus step is skipped.
  set_annotation_screening_hooks(nullptr);
  // Asks for step 1, which would move the focus to n1 if the hooks were there; it stays on n2.
  db_.upsert_annotation_agent_decision("r", {{"decision_basis", "novel_behavior"}, {"steps", {1}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_calls WHERE run_id = 'r' AND annotation_focus = 1 AND node_uuid = 'n2'"),
            1);
  // Storing a decision leaves the run without an agent status.
  EXPECT_EQ((*db_.get_annotation("r"))["annotation_agent_status"], nullptr);
}

TEST_F(SqliteAnnotations, BatchDeletesHidesAndScreeningReads) {
  for (const char* run : {"q1", "q2", "kept"}) add_run(run, "p");
  db_.upsert_annotation_agent_status("q1", "pending");
  db_.upsert_annotation_agent_status("q2", "pending");
  // Annotating also runs the rebuild hook, which gives "kept" the chunk "h1" that the count
  // queries below look for.
  db_.upsert_annotation("kept", std::string("g"), true);
  // The empty id and the repeat are dropped and the order is kept. The result lists the ids that
  // were asked for, not those deleted: "kept" is in it, though its annotation remains, as the next
  // line shows.
  EXPECT_EQ(db_.delete_annotation_queue_items({"q1", "", "q1", "q2", "kept"}), (TextList{"q1", "q2", "kept"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations"), 1);
  // An annotated run can't be hidden, and an empty id is answered with false and not with an
  // error.
  EXPECT_FALSE(db_.hide_annotation("kept"));
  EXPECT_FALSE(db_.hide_queued_annotation(""));

  EXPECT_TRUE(db_.get_annotation_chunk_run_counts({}, "input", "clean-v1").empty());
  // The repeated "h1" still counts its run once, and "h2", which no run has, gives no row and not
  // a count of 0. The field and version must match the ones stored with the chunk.
  const Rows counts = db_.get_annotation_chunk_run_counts({"h1", "h1", "h2"}, "input", "clean-v1");
  EXPECT_EQ(Value(counts), json::parse_tolerant(R"([{"chunk_hash": "h1", "run_count": 1}])"));
  // The last argument leaves a run out. "kept" is the one run with this chunk, so nothing remains.
  EXPECT_TRUE(db_.get_annotation_chunk_run_counts({"h1"}, "input", "clean-v1", std::string("kept")).empty());

  add_call("kept", "n1");
  // The updates name no run and so touch the whole table, which is fine here as it has one row.
  // The embedding must be set, since the reads below are for calls that have one.
  pool_.execute("UPDATE llm_calls SET output_embedding = x'0000803f'");
  pool_.execute("UPDATE llm_calls SET retrieval_input = 'asked', output_json = '{\"out\": 1}'");
  const Rows annotated = db_.get_annotated_embedding_node_rows("p");
  ASSERT_EQ(annotated.size(), 1u);
  EXPECT_EQ(annotated[0]["retrieval_input"], "asked");
  EXPECT_EQ(annotated[0]["output_json"], "{\"out\": 1}");
  // An empty list of runs means no runs, whereas leaving the argument out means no filter.
  EXPECT_TRUE(db_.get_annotated_embedding_node_rows("p", TextList{}).empty());
  EXPECT_EQ(db_.get_annotated_embedding_node_rows("p", TextList{"kept"})[0]["run_name"], "kept");
  EXPECT_EQ(db_.get_embedded_llm_nodes_for_run("kept").size(), 1u);
  EXPECT_EQ(db_.get_annotated_llm_call_embedding_source_rows("p").size(), 1u);
  EXPECT_EQ(db_.count_annotated_runs_for_project("p"), 1);
  // The label is a stored 0, which must still count as labelled; a check for truth in place of
  // null would lose this row.
  pool_.execute("UPDATE runs SET thumb_label = 0 WHERE run_id = 'kept'");
  // These rows come back as stored, with 0 and not false, and with just the two columns.
  EXPECT_EQ(Value(db_.get_labeled_annotated_run_rows("p")),
            json::parse_tolerant(R"([{"run_id": "kept", "thumb_label": 0}])"));
}

TEST_F(SqliteAnnotations, ProjectStateKeepsThresholdsAndFeaturesClearOnAnnotatedRows) {
  // The project has no state yet. The call creates it, with an empty JSON object for the
  // thresholds.
  db_.upsert_annotation_project_classifier_state("new", 1, 0);
  EXPECT_EQ((*db_.get_annotation_project_state("new"))["thresholds_json"], "{}");
  db_.upsert_annotation_project_thresholds("p", {{"z", 1.5}, {"a", 0.5}}, 3, 1);
  // Comes after the thresholds on purpose: it moves the annotated count from 3 to 4 and must leave
  // the thresholds as they are.
  db_.upsert_annotation_project_classifier_state("p", 4, 2);
  const Row state = *db_.get_annotation_project_state("p");
  EXPECT_EQ(state["thresholds_json"], R"({"a": 0.5, "z": 1.5})");
  EXPECT_EQ(state["annotated_run_count"], 4);

  add_run("a", "p");
  add_run("q", "p");
  db_.upsert_annotation("a", std::string("g"), true);
  // Both runs get the same scores, so that being annotated is the one difference when the features
  // are cleared.
  db_.upsert_annotation_features("a", "v", Value::object(), 1, 1, 1, 1);
  db_.upsert_annotation_features("q", "v", Value::object(), 1, 1, 1, 1);
  db_.clear_annotation_features_for_project("p");
  // Clearing takes the scores off the annotated run but leaves its record in place, and the queued
  // run keeps its 1.0.
  EXPECT_TRUE((*db_.get_annotation("a"))["interest_score"].is_null());
  EXPECT_EQ((*db_.get_annotation("q"))["interest_score"], 1.0);
  // The time of change is stored as text with the UTC suffix.
  EXPECT_TRUE((*db_.get_annotation("a"))["updated_at"].get<std::string>().ends_with("Z"));
}

}  // namespace
}  // namespace tarnel::storage

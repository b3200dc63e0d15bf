// The facade's run and LLM-call operations through the real SQLite backend.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "storage/database_manager.hpp"
#include "storage/errors.hpp"
#include "storage/main_server_log.hpp"
#include "storage/sqlite/sqlite_backend.hpp"
#include "storage/sqlite/sqlite_error.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::storage {
namespace {

using json::Value;

Value parse(const char* text) { return json::parse_tolerant(text); }

// Tests write through db_ and then read the stored columns with raw SQL through pool_, so they
// check what is in the table and not what the facade says about it. Each test gets a new fixture,
// so no rows carry over from one test to the next.
class StorageFacade : public ::testing::Test {
 protected:
  // The build callback hands the backend the fixture's own pool, so raw SQL and facade calls see
  // the same database. The callbacks capture this, which holds because db_ lives inside the
  // fixture. Project 'p' is inserted first because the runs and snapshots built below name it.
  StorageFacade()
      : pool_(testing::test_pool_options(folder_, 2)),
        db_(BackendSelection{
            .configured_backend = [] { return std::string("sqlite"); },
            .build = [this](const std::string&) { return std::make_shared<sqlite::SQLiteBackend>(pool_); },
            .reset_connections = [this](const std::string&) { pool_.reset_connection(); },
        }) {
    pool_.execute("INSERT INTO projects (project_id, name) VALUES ('p', 'P')");
  }

  // The run id doubles as the run's name, so two runs added here differ in both. No parent is
  // given, which makes each run its own parent.
  void add_run(const std::string& run_id, const std::optional<Value>& code_version = std::nullopt) {
    db_.add_run(run_id, run_id, std::string("2024-05-01 10:00:00"), "/work", "python agent.py", Value::object(),
                std::nullopt, std::string("p"), std::nullopt, code_version);
  }

  // Dereferences the result unchecked, so the run must exist. It returns a fresh copy of the row,
  // so call it again after each write.
  Row run(const std::string& run_id) {
    return *pool_.query_one("SELECT * FROM runs WHERE run_id = ?", {run_id});
  }

  // Marks each listed kind dirty at version 1 and leaves the other fields at their defaults. The
  // ids are fixed, so a test must add run "r" before it flushes the result.
  static ActiveRunSnapshot snapshot(std::initializer_list<const char*> dirty) {
    ActiveRunSnapshot snapshot;
    snapshot.run_id = "r";
    snapshot.project_id = "p";
    for (const char* kind : dirty) snapshot.dirty_versions[kind] = 1;
    return snapshot;
  }

  // The input text holds 20 characters but 21 bytes, because the accented letter takes two bytes
  // in UTF-8. Tests rely on that gap to show which of the two is stored as input_size, which is
  // left null here.
  static Row call_row(const std::string& node_uuid, const std::string& status = "in_flight") {
    return Row{{"run_id", "r"},         {"node_uuid", node_uuid}, {"input_json", "{\"raw\": {\"q\": \"h\xc3\xa9\"}}"},
               {"input_size", nullptr}, {"output_json", nullptr}, {"node_kind", "llm"},
               {"status", status},      {"timestamp", "2024-05-01 10:00:01"}};
  }

  // Declaration order matters: the pool is built from the folder, and destruction runs in reverse,
  // so the facade and the pool are gone before the folder is.
  testing::TempFolder folder_;
  sqlite::ConnectionPool pool_;
  DatabaseManager db_;
};

TEST_F(StorageFacade, NewRunRowIsCompleteAndItsEnvironmentMasked) {
  using namespace std::chrono;
  // Three cases of masking: a key whose whole value is secret, a plain path that must stay
  // readable, and a URL in which only the password part is replaced.
  const Value environment = parse(R"({"OPENAI_API_KEY": "sk-live", "PATH": "/usr/bin",
                                      "DATABASE_URL": "postgres://me:pw@db/x"})");
  // Noon at an offset of two hours must be stored as 10:00. The empty parent id counts as no
  // parent, and "z" is put first to show that the code version's keys are sorted when stored.
  db_.add_run("r", "first", DateTime{sys_days{2024y / May / 1} + 12h, hours(2)}, "/work", "python a.py", environment,
              std::string(""), std::string("p"), std::nullopt, parse(R"({"z": 1, "short_commit_sha": "abc"})"));
  // The sparse counterpart: an absent parent also gives the run its own id as parent, and an empty
  // code version object is stored as NULL, not as "{}".
  db_.add_run("s", "second", std::monostate{}, std::nullopt, std::nullopt, Value::object(), std::nullopt,
              std::nullopt, std::nullopt, Value::object());

  const Row r = run("r");
  EXPECT_EQ(r["parent_run_id"], "r");
  EXPECT_EQ(r["timestamp"], "2024-05-01 10:00:00");
  EXPECT_EQ(r["environment"],
            R"({"OPENAI_API_KEY": "****************", "PATH": "/usr/bin", )"
            R"("DATABASE_URL": "postgres://me:****************@db/x"})");
  EXPECT_EQ(r["code_version_json"], R"({"short_commit_sha": "abc", "z": 1})");
  // The call above passes none of these five values; creating the run fills them in, so later
  // reads find valid JSON or placeholder text instead of NULL.
  EXPECT_EQ(r["graph_topology"], R"({"nodes": [], "edges": []})");
  EXPECT_EQ(r["notes"], "Take notes.");
  EXPECT_EQ(r["log"], "No entries");
  EXPECT_EQ(r["custom_metrics"], "{}");
  EXPECT_EQ(r["trace_chat_history"], "[]");
  EXPECT_EQ(run("s")["parent_run_id"], "s");
  EXPECT_EQ(run("s")["code_version_json"], nullptr);
}

TEST_F(StorageFacade, CreatingARunEmptiesTheCodeVersionCache) {
  add_run("r1", parse(R"({"short_commit_sha": "aaa"})"));
  EXPECT_EQ(db_.get_distinct_code_versions("p"), TextList{"aaa"});
  // Raw SQL goes round the facade, so nothing tells the cache about the change. That makes a
  // cached answer ("aaa") distinguishable from a fresh one ("bbb").
  pool_.execute(R"(UPDATE runs SET code_version_json = '{"short_commit_sha": "bbb"}' WHERE run_id = 'r1')");
  EXPECT_EQ(db_.get_distinct_code_versions("p"), TextList{"aaa"});  // served from the cache
  add_run("r2", parse(R"({"short_commit_sha": "ccc"})"));
  // Seeing "bbb" proves that the table was read again; a cache that merely gained the new entry
  // would still hold "aaa".
  EXPECT_EQ(db_.get_distinct_code_versions("p"), (TextList{"ccc", "bbb"}));
}

TEST_F(StorageFacade, FlushWritesOnlyTheDirtyKinds) {
  add_run("r");
  db_.update_run_name("r", "kept name");
  db_.update_thumb_label("r", true);

  // "graph" is left out on purpose, so the node pushed below must not reach the row.
  ActiveRunSnapshot first = snapshot({"metadata", "runtime", "log", "session_io"});
  first.thumb_label = std::nullopt;  // clears the label
  first.notes = "my notes";          // while a name of none leaves the name
  // A negative duration is stored as zero: -0.5 becomes 0.0.
  first.active_runtime_seconds = -0.5;
  first.log = "line 1\n";
  first.session_input = "question";
  first.session_input_summary = "short question";
  // A summary is stored only along with the text it sums up. session_output stays unset here, so
  // this one is dropped while the input summary is kept.
  first.session_output_summary = "no output, so not written";
  first.graph.nodes.push_back({"n1", 1, std::nullopt});  // graph not dirty: not written
  db_.flush_active_run_snapshot(first);

  Row r = run("r");
  EXPECT_EQ(r["name"], "kept name");
  EXPECT_EQ(r["thumb_label"], nullptr);
  EXPECT_EQ(r["notes"], "my notes");
  EXPECT_EQ(r["active_runtime_seconds"], 0.0);
  EXPECT_EQ(r["log"], "line 1\n");
  EXPECT_EQ(r["session_input"], "question");
  EXPECT_EQ(r["session_input_summary"], "short question");
  EXPECT_EQ(r["session_output_summary"], nullptr);
  EXPECT_EQ(r["graph_topology"], R"({"nodes": [], "edges": []})");

  // A final runtime ends the active one: storing 7.25 also sets active_runtime_seconds to NULL,
  // even though the snapshot still carries 3.0.
  ActiveRunSnapshot finished = snapshot({"runtime", "graph"});
  finished.runtime_seconds = 7.25;
  finished.active_runtime_seconds = 3.0;
  finished.graph.nodes.push_back({"n1", 1, std::string("chat")});
  db_.flush_active_run_snapshot(finished);
  // The second flush carries 9.0 but the row keeps 7.25, so repeating a flush cannot move a
  // finished run's duration.
  finished.runtime_seconds = 9.0;  // a final runtime is written once
  db_.flush_active_run_snapshot(finished);

  r = run("r");
  EXPECT_EQ(r["runtime_seconds"], 7.25);
  EXPECT_EQ(r["active_runtime_seconds"], nullptr);
  EXPECT_EQ(r["graph_topology"], R"({"nodes": [{"uuid": "n1", "step_id": 1, "raw_node_name": "chat"}], "edges": []})");
}

TEST_F(StorageFacade, FlushStoresTypedMetricsAndTheProjectsKinds) {
  add_run("r");
  ActiveRunSnapshot metrics = snapshot({"metrics"});
  metrics.custom_metrics = parse(R"({"passed": true, "count": 2, "accuracy": 0.5})");
  // The kind chooses the typed column for a value: true goes to bool_value as 1, 2 to int_value
  // and 0.5 to float_value, with the other two columns NULL.
  metrics.metric_kinds = {{"passed", "bool"}, {"count", "int"}, {"accuracy", "float"}};
  db_.flush_active_run_snapshot(metrics);
  db_.flush_active_run_snapshot(metrics);  // the same snapshot again leaves the same rows

  EXPECT_EQ(run("r")["custom_metrics"], R"({"accuracy": 0.5, "count": 2, "passed": true})");
  EXPECT_EQ(Value(pool_.query_all("SELECT metric_key, metric_kind, bool_value, int_value, float_value "
                                  "FROM run_metric_values ORDER BY metric_key")),
            parse(R"([{"metric_key": "accuracy", "metric_kind": "float", "bool_value": null, "int_value": null,
                       "float_value": 0.5},
                      {"metric_key": "count", "metric_kind": "int", "bool_value": null, "int_value": 2,
                       "float_value": null},
                      {"metric_key": "passed", "metric_kind": "bool", "bool_value": 1, "int_value": null,
                       "float_value": null}])"));
  // Three rows after two flushes, not six: the kinds are kept once per project and metric key,
  // under the snapshot's project id.
  EXPECT_EQ(pool_.query_all("SELECT * FROM project_metric_kinds WHERE project_id = 'p'").size(), 3u);
}

TEST_F(StorageFacade, FlushWritesCallRowsBeforeTheGraphThatNamesThem) {
  add_run("r");
  ActiveRunSnapshot broken = snapshot({"llm_calls", "graph"});
  broken.graph.nodes.push_back({"a", 1, std::nullopt});
  broken.llm_calls = {call_row("a", "done")};  // refused by the store
  EXPECT_THROW(db_.flush_active_run_snapshot(broken), sqlite::SqliteError);
  // The failed call row stopped the flush before the graph was written. In the other order the
  // stored graph would name node "a" with no call row behind it.
  EXPECT_EQ(run("r")["graph_topology"], R"({"nodes": [], "edges": []})");

  // The same snapshot succeeds once the status is the default "in_flight", so the earlier failure
  // came from the row and not from the graph.
  broken.llm_calls = {call_row("a")};
  db_.flush_active_run_snapshot(broken);
  const Rows calls = db_.get_llm_calls_for_run("r");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["input_size"], 20);  // characters of the whole input (21 bytes)
  EXPECT_NE(run("r")["graph_topology"], R"({"nodes": [], "edges": []})");

  // The kind is dirty but the list is empty, which must count as nothing to write and not as an
  // error.
  ActiveRunSnapshot no_rows = snapshot({"llm_calls"});
  EXPECT_NO_THROW(db_.flush_active_run_snapshot(no_rows));
}

TEST_F(StorageFacade, FlushAddsTheSizesACallRowLacks) {
  add_run("r");
  ActiveRunSnapshot finished = snapshot({"llm_calls"});
  Row row = call_row("a", "success");
  // Here the key is missing altogether, where other tests leave it null; both must lead to a
  // computed size. output_size is never part of the helper's row, so it has to be computed as
  // well.
  row.erase("input_size");
  row["output_json"] = std::string(300, 'x');  // long enough to live on the heap
  finished.llm_calls = {row};
  db_.flush_active_run_snapshot(finished);
  const Row stored = *pool_.query_one("SELECT input_size, output_size, output_json FROM llm_calls");
  EXPECT_EQ(stored["input_size"], 20);
  EXPECT_EQ(stored["output_size"], 300);
  EXPECT_EQ(stored["output_json"], std::string(300, 'x'));
}

TEST_F(StorageFacade, FlushLogsTheMillisecondsOfEachStorageCall) {
  std::ostringstream lines;
  auto logger = std::make_shared<spdlog::logger>("flush-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  // Prints the bare message without time or level, so the check below can expect the line to start
  // with "flush_kinds".
  logger->set_pattern("%v");
  set_main_server_logger(logger);
  add_run("r");
  ActiveRunSnapshot dirty = snapshot({"llm_calls", "log", "metrics"});
  dirty.llm_calls = {call_row("a")};
  db_.flush_active_run_snapshot(dirty);
  // The logger writes into the local stream, so it must be taken out of the global slot before the
  // stream goes out of scope; later log calls would otherwise write to a dead object.
  set_main_server_logger(nullptr);

  const std::string line = lines.str();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("flush_kinds run=r llm_calls_ms=", 0), 0u) << line;
  const auto metrics = line.find(" metrics_ms=");
  const auto run_fields = line.find(" run_fields_ms=");
  EXPECT_NE(metrics, std::string::npos);
  EXPECT_LT(metrics, run_fields);  // alphabetical, not in the order written
}

TEST_F(StorageFacade, PriorRetrievalsAndLinksFlushAndReflushWithoutFailing) {
  add_run("r");
  ActiveRunSnapshot retrievals = snapshot({"prior_retrievals"});
  PriorRetrievalRecord record;
  record.retrieval_id = "ret-1";
  record.run_id = "r";
  record.node_uuid = "a";
  record.retrieval_status = "complete";
  retrievals.prior_retrievals = {record};
  // The links have no dirty kind of their own in this snapshot: they are written under
  // "prior_retrievals". Both share a run and a node and differ in the first id, so they must stay
  // two rows, also after the second flush.
  retrievals.priors_applied = {{"p1", "r", "a"}, {"p2", "r", "a"}};
  db_.flush_active_run_snapshot(retrievals);
  // A flush repeated after a partial failure rewrites every dirty kind: the
  // stored retrieval must not make it fail.
  db_.flush_active_run_snapshot(retrievals);
  EXPECT_EQ(db_.get_prior_retrievals_for_run("r").size(), 1u);
  EXPECT_EQ(db_.get_priors_applied_for_run("r").size(), 2u);
}

TEST_F(StorageFacade, SparseRunUpdateAppliesTheKnownFieldsInOrder) {
  add_run("r");
  // The sparse update is called on the backend itself, which shares the fixture's pool, so its
  // effects show up in run() at once.
  auto backend = db_.backend();
  db_.update_run_session_input("r", "old input");
  pool_.execute("UPDATE runs SET active_runtime_seconds = 4.0, name = 'before' WHERE run_id = 'r'");

  backend->update_run_fields_query(Value::object(), "r");
  // An unknown key such as "status" is ignored, and a summary with no source text beside it is not
  // written.
  backend->update_run_fields_query(parse(R"({"status": "finished", "session_input_summary": "no source"})"), "r");
  EXPECT_EQ(run("r")["name"], "before");
  EXPECT_EQ(run("r")["session_input_summary"], nullptr);

  // An explicit null clears a column, unlike an absent key. The input summary is kept because its
  // source equals the new input; the output summary is dropped because its source matches no
  // stored output.
  backend->update_run_fields_query(parse(R"({"runtime_seconds": 12.5, "active_runtime_seconds": null,
      "session_input": "new input", "session_input_summary": "summary", "source_session_input": "new input",
      "session_output_summary": "stale", "source_session_output": "not the output"})"), "r");
  const Row r = run("r");
  EXPECT_EQ(r["runtime_seconds"], 12.5);
  EXPECT_EQ(r["active_runtime_seconds"], nullptr);
  EXPECT_EQ(r["session_input"], "new input");
  EXPECT_EQ(r["session_input_summary"], "summary");
  EXPECT_EQ(r["session_output_summary"], nullptr);

  // "notes" has the wrong type while "name" is valid, so the unchanged name shows that the fields
  // are checked before any of them is written.
  EXPECT_THROW(backend->update_run_fields_query(parse(R"({"name": "x", "notes": 5})"), "r"), std::invalid_argument);
  EXPECT_EQ(run("r")["name"], "before");  // nothing written before the check failed

  // A summary that comes without its input is kept only while its source is the input.
  backend->update_run_fields_query(parse(R"({"session_input_summary": "s2", "source_session_input": "other"})"), "r");
  EXPECT_EQ(run("r")["session_input_summary"], "summary");
  backend->update_run_fields_query(parse(R"({"session_input_summary": "s2", "source_session_input": "new input"})"),
                                   "r");
  EXPECT_EQ(run("r")["session_input_summary"], "s2");
}

TEST_F(StorageFacade, SparseRunUpdateWritesTheRowOnceAndWhole) {
  add_run("r");
  add_run("taken");
  // Each run starts as its own parent, so their names could not clash. Moving both under one
  // parent sets up the conflict tested at the end.
  pool_.execute("UPDATE runs SET parent_run_id = 'taken' WHERE run_id IN ('r', 'taken')");
  db_.update_run_name("taken", "taken name");
  pool_.execute("CREATE TABLE run_writes (n INTEGER)");
  pool_.execute("INSERT INTO run_writes VALUES (0)");
  // The trigger adds one for each updated row of runs. It is created after the setup updates, so
  // the count starts at zero for the call under test.
  pool_.execute("CREATE TRIGGER count_run_writes AFTER UPDATE ON runs BEGIN UPDATE run_writes SET n = n + 1; END");
  const auto writes = [&] { return pool_.query_one("SELECT n FROM run_writes")->at("n").get<std::int64_t>(); };
  auto backend = db_.backend();

  // Five fields in one call must raise the counter by one only, which rules out a separate UPDATE
  // for each field.
  backend->update_run_fields_query(parse(R"({"log_text": "log", "graph_topology_json": "{}", "notes": "n",
      "active_runtime_seconds": 2.0, "session_output": "out"})"), "r");
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(run("r")["log"], "log");

  // A name taken under the same parent fails the whole update.
  try {
    backend->update_run_fields_query(parse(R"({"name": "taken name", "log_text": "changed"})"), "r");
    ADD_FAILURE() << "a taken name was accepted";
  } catch (const AlreadyExistsError& error) {
    EXPECT_STREQ(error.what(), "A run named 'taken name' already exists under the same parent run.");
  }
  // The log was valid and came in the same call as the refused name, yet it is unchanged: the
  // update applies as a whole or not at all.
  EXPECT_EQ(run("r")["log"], "log");
}

TEST_F(StorageFacade, SessionSummariesApplyOnlyToTheCurrentValue) {
  add_run("r");
  db_.update_run_session_input("r", "input");
  // The third argument is the text the summary was made from. It no longer matches the stored
  // "input", so the call returns false and a late summary cannot attach to newer text.
  EXPECT_FALSE(db_.update_run_session_io_summary_if_current("r", "input", "stale input", "s"));
  EXPECT_TRUE(db_.update_run_session_io_summary_if_current("r", "input", "input", "s"));
  EXPECT_EQ(run("r")["session_input_summary"], "s");
  try {
    db_.update_run_session_io_summary_if_current("r", "middle", "input", "s");
    ADD_FAILURE() << "accepted an unknown kind";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported session I/O kind: middle");
  }
}

TEST_F(StorageFacade, TraceChatHistoriesAreValidatedAndReadDefensively) {
  add_run("r");
  // Only role and content are kept; the extra "ts" key is dropped before storing.
  db_.update_trace_chat_history("r", parse(R"([{"role": "user", "content": "why?", "ts": 1}])"));
  EXPECT_EQ(run("r")["trace_chat_history"], R"([{"role": "user", "content": "why?"}])");
  // Content that is not text is refused, and the history stored before stays as it was.
  EXPECT_THROW(db_.update_trace_chat_history("r", parse(R"([{"role": "user", "content": 3}])")), BadRequestError);
  EXPECT_EQ(db_.get_trace_chat_history("r"), parse(R"([{"role": "user", "content": "why?"}])"));

  // Raw SQL plants an entry with a role the reader does not accept. Reading then gives an empty
  // array instead of throwing, so a bad row does not block its run.
  pool_.execute(R"(UPDATE runs SET trace_chat_history = '[{"role": "system", "content": "x"}]' WHERE run_id = 'r')");
  EXPECT_EQ(db_.get_trace_chat_history("r"), Value::array());
  db_.clear_trace_chat_history("r");
  EXPECT_EQ(run("r")["trace_chat_history"], "[]");

  // A missing run must raise the same error from reads and writes alike; an update that matched no
  // row would otherwise pass silently.
  for (const auto& operation : std::vector<std::function<void()>>{
           [&] { db_.get_trace_chat_history("missing"); },
           [&] { db_.update_trace_chat_history("missing", Value::array()); },
           [&] { db_.clear_trace_chat_history("missing"); },
           [&] { db_.get_run_project_id("missing"); }}) {
    try {
      operation();
      ADD_FAILURE() << "found a missing run";
    } catch (const ResourceNotFoundError& error) {
      EXPECT_STREQ(error.what(), "Run not found: missing");
    }
  }
}

TEST_F(StorageFacade, RunProjectIdIsTrimmedAndRequired) {
  add_run("r");
  pool_.execute("UPDATE runs SET project_id = '  p  ' WHERE run_id = 'r'");
  EXPECT_EQ(db_.get_run_project_id("r"), "p");
  // Only spaces are left, so trimming gives an empty id. That is reported as a missing project, a
  // different error from the one for a missing run.
  pool_.execute("UPDATE runs SET project_id = '   ' WHERE run_id = 'r'");
  try {
    db_.get_run_project_id("r");
    ADD_FAILURE() << "accepted a blank project";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Run is missing project scope: r");
  }
}

TEST_F(StorageFacade, ReadsComeBackNormalisedAndClearDbEmptiesTheRunStore) {
  add_run("r", parse(R"({"short_commit_sha": "abc"})"));
  db_.update_thumb_label("r", false);
  const Row metadata = *db_.get_run_metadata("r");
  EXPECT_EQ(metadata["thumb_label"], false);
  EXPECT_EQ(metadata["custom_metrics"], Value::object());
  EXPECT_EQ(metadata["code_version"], parse(R"({"short_commit_sha": "abc"})"));
  EXPECT_EQ(metadata["tags"], Value::array());
  // The topology comes back as JSON text inside the object, not as a parsed value, while the
  // metadata above is parsed.
  EXPECT_EQ(*db_.get_graph("r"), parse(R"({"graph_topology": "{\"nodes\": [], \"edges\": []}"})"));
  // Metadata of a missing run is an empty optional, unlike the trace chat reads, which throw.
  EXPECT_EQ(db_.get_run_metadata("missing"), std::nullopt);

  ActiveRunSnapshot calls = snapshot({"llm_calls"});
  calls.llm_calls = {call_row("a")};
  db_.flush_active_run_snapshot(calls);
  // An empty string is a real overwrite and must be read back as "", distinct from no overwrite.
  db_.set_overwritten_llm_call("r", "a", std::string("edited"), std::string(""));
  EXPECT_EQ((*db_.get_llm_call_full("r", "a"))["overwritten_input"], "edited");
  EXPECT_EQ((*db_.get_llm_call_full("r", "a"))["overwritten_output"], "");

  db_.clear_db();
  EXPECT_TRUE(pool_.query_all("SELECT * FROM runs").empty());
  EXPECT_TRUE(pool_.query_all("SELECT * FROM llm_calls").empty());
}

// Selecting one of these kinds fails when the backend is built, with a message that names the kind
// and the setting to change, and not later at the first query.
TEST(DefaultBackendSelection, KindsNotBuiltYetFailClearly) {
  const BackendSelection selection = default_backend_selection();
  for (const char* kind : {"postgresql", "mongodb", "palantir"}) {
    try {
      selection.build(kind);
      ADD_FAILURE() << "built " << kind;
    } catch (const NotAvailableError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("The ") + kind +
                    " storage backend is not available in this build yet. Set db_backend in config.yaml or "
                    "TARNEL_DB_BACKEND to 'sqlite'.");
    }
  }
}

}  // namespace
}  // namespace tarnel::storage

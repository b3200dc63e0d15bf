/*
 * Runs the SQLite run queries directly on a connection pool over a temporary folder, with no
 * facade in between. The fixture seeds two projects, each test inserts runs with fixed timestamps
 * and then changes them through the write queries or plain SQL. Most results are read back as
 * ordered id lists from query_runs_filtered, so the checks cover both the selection and the order.
 * Other tests cover paging, time buckets, conditional updates, prefix lookup and deletion,
 * including the run_count and last_run_at values kept on the project row.
 */
#include <gtest/gtest.h>

#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/runs.hpp"
#include "storage/sqlite/runs_filters.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::storage::sqlite::runs {
namespace {

using json::Value;

// Fixture with the projects "p" and "q". Most runs go into "p"; a run in "q" is there to show that
// a query stays within its project.
class SqliteRuns : public ::testing::Test {
 protected:
  SqliteRuns() : pool_(testing::test_pool_options(folder_, 2)) {
    pool_.execute("INSERT INTO projects (project_id, name) VALUES ('p', 'P'), ('q', 'Q')");
  }

  // Inserts one run. Without a parent the run is its own parent, which marks it as top-level, and
  // the name defaults to the id so that runs do not share a name by accident.
  void add(const std::string& id, const std::string& timestamp, const std::string& project = "p",
           std::optional<std::string> name = std::nullopt, std::optional<std::string> parent = std::nullopt) {
    NewRun run;
    run.run_id = id;
    run.parent_run_id = parent.value_or(id);
    run.name = name ? name : std::optional<std::string>(id);
    run.default_graph = R"({"nodes": [], "edges": []})";
    run.timestamp = timestamp;
    run.env_json = "{}";
    run.default_note = "Take notes.";
    run.default_log = "No entries";
    run.project_id = project;
    add_run_query(pool_, run);
  }

  void set(const std::string& sql, const Params& params) { pool_.execute(sql, params); }

  // Runs the filter query on project "p" without a limit and returns the ids in result order. Runs
  // of "q" can therefore not appear in these lists.
  std::vector<std::string> ids(const Value& filters, const std::string& sort_col = "timestamp",
                               const std::string& sort_dir = "DESC") {
    std::vector<std::string> out;
    for (const auto& row : query_runs_filtered(pool_, std::string("p"), {}, filters, sort_col, sort_dir,
                                               std::nullopt, 0, std::nullopt)
                               .rows) {
      out.push_back(row["run_id"]);
    }
    return out;
  }

  // Reads the counter stored on the project row and does not count run rows, so it shows whether
  // inserts and deletes keep that counter right.
  long long run_count(const std::string& project) {
    return (*pool_.query_one("SELECT run_count FROM projects WHERE project_id = ?", {project}))["run_count"];
  }

  // Declared before the pool on purpose: members are destroyed in reverse order, so the
  // connections close before the folder goes away.
  testing::TempFolder folder_;
  ConnectionPool pool_;
};

using Ids = std::vector<std::string>;

TEST_F(SqliteRuns, TimestampBoundsWidenDatesAndMinutes) {
  add("before", "2024-04-30 23:59:59");
  add("morning", "2024-05-01 00:00:00");
  add("ten-thirty", "2024-05-01 10:30:59");
  add("ten-31", "2024-05-01 10:31:00");
  add("night", "2024-05-01 23:59:59");
  add("after", "2024-05-02 00:00:00");
  // A bare date means 00:00:00 as lower bound and 23:59:59 as upper bound, both inclusive. The
  // runs one second outside the day at either end stay out.
  EXPECT_EQ(ids(Value{{"timestamp_from", "2024-05-01"}, {"timestamp_to", "2024-05-01"}}),
            (Ids{"night", "ten-31", "ten-thirty", "morning"}));
  // Spaces are trimmed and the "T" becomes a space. An upper bound without seconds reaches to the
  // end of its minute, 10:30:59, which keeps "ten-thirty" and leaves out "ten-31".
  EXPECT_EQ(ids(Value{{"timestamp_from", " 2024-05-01 "}, {"timestamp_to", "2024-05-01T10:30"}}),
            (Ids{"ten-thirty", "morning"}));
  // A bound that already has seconds is not widened; only its separator changes.
  EXPECT_EQ(normalize_timestamp_bound("2024-05-01T10:30:15", false), "2024-05-01 10:30:15");
}

TEST_F(SqliteRuns, LabelTagAndTextFilters) {
  add("up", "2024-05-01 01:00:00", "p", "Alpha run");
  add("down", "2024-05-01 02:00:00", "p", "beta_run");
  add("plain", "2024-05-01 03:00:00", "p", "gamma");
  add("other-project", "2024-05-01 04:00:00", "q");
  update_run_thumb_label_query(pool_, true, "up");
  update_run_thumb_label_query(pool_, false, "down");
  // "none" selects runs without a label. The tokens are alternatives, so this keeps "plain" and
  // "up" and drops "down".
  EXPECT_EQ(ids(Value{{"thumb_label", {"up", "none"}}}), (Ids{"plain", "up"}));
  EXPECT_EQ(ids(Value{{"thumb_label", {"sideways"}}}).size(), 3u);  // no counted token: no condition

  set("INSERT INTO project_tags (tag_id, project_id, name, color) VALUES ('t1', 'p', 'one', 'red'), "
      "('t2', 'p', 'two', 'blue')",
      {});
  set("INSERT INTO run_tags VALUES ('up', 't1'), ('up', 't2'), ('down', 't1')", {});
  // A run must carry all the listed tags; "down" has only t1.
  EXPECT_EQ(ids(Value{{"tag_ids", {"t1", "t2"}}}), (Ids{"up"}));

  // name and run_id keep LIKE wildcards; letter case is ignored.
  EXPECT_EQ(ids(Value{{"name", "ALPHA"}}), (Ids{"up"}));
  // "_" stands for any single character here, so the pattern finds "beta_run" and also the space
  // in "Alpha run".
  EXPECT_EQ(ids(Value{{"name", "a_run"}}), (Ids{"down", "up"}));
  // An empty text is no condition, not a search for an empty name.
  EXPECT_EQ(ids(Value{{"name", ""}}).size(), 3u);
  // Hostile text is a bound value, never SQL.
  EXPECT_EQ(ids(Value{{"name", "'; DROP TABLE runs; --"}}), Ids{});
  // A sort column and direction cannot be bound as values. Unknown ones must be ignored, and the
  // three runs are still listed.
  EXPECT_EQ(ids(Value::object(), "name); DROP TABLE runs; --", "ASC; DELETE FROM runs").size(), 3u);
  // The metric name may be any text. No run has a metric of this name, which affects only the
  // order and removes no rows.
  EXPECT_EQ(ids(Value::object(), "metric:x' OR 1=1 --").size(), 3u);
  // A filter of the wrong shape is an error; a single string is not taken as a list of one.
  EXPECT_THROW(ids(Value{{"tag_ids", "t1"}}), std::invalid_argument);
}

TEST_F(SqliteRuns, MetricFiltersMatchKindAndBounds) {
  add("a", "2024-05-01 01:00:00");
  add("b", "2024-05-01 02:00:00");
  add("c", "2024-05-01 03:00:00");
  // Takes the JSON text for the run row, one typed row per metric, and the metric kinds to declare
  // for the project. The typed rows have separate bool, int and float slots, of which one is
  // filled.
  persist_run_metrics_query(pool_, "a", R"({"ok": true, "score": 2.5})",
                            {{"a", "p", "ok", "bool", 1, std::nullopt, std::nullopt},
                             {"a", "p", "score", "float", std::nullopt, std::nullopt, 2.5}},
                            {{"p", "ok", "bool"}, {"p", "score", "float"}});
  persist_run_metrics_query(pool_, "b", R"({"ok": false, "score": 3.0})",
                            {{"b", "p", "ok", "bool", 0, std::nullopt, std::nullopt},
                             {"b", "p", "score", "float", std::nullopt, std::nullopt, 3.0}});
  // Stores "score" as an int although the other runs hold it as a float, so the filters below have
  // to tell the kinds apart.
  persist_run_metrics_query(pool_, "c", R"({"score": 1})", {{"c", "p", "score", "int", std::nullopt, 1, std::nullopt}});
  EXPECT_EQ(ids(Value{{"custom_metrics", {{"ok", {{"kind", "bool"}, {"values", {true}}}}}}}), (Ids{"a"}));
  // A null bound is open and the upper bound is inclusive, so 2.5 matches and 3.0 does not. The
  // int value 1 of "c" is also below 2.5 but has another kind.
  EXPECT_EQ(ids(Value{{"custom_metrics", {{"score", {{"kind", "float"}, {"min", nullptr}, {"max", 2.5}}}}}}),
            (Ids{"a"}));
  EXPECT_EQ(ids(Value{{"custom_metrics", {{"score", {{"kind", "int"}, {"min", 0}}}}}}), (Ids{"c"}));
  // The run row keeps the JSON text exactly as it was passed in.
  EXPECT_EQ((*pool_.query_one("SELECT custom_metrics FROM runs WHERE run_id = 'a'"))["custom_metrics"],
            R"({"ok": true, "score": 2.5})");

  // Sorting by a metric: none last, ties newest first.
  EXPECT_EQ(ids(Value::object(), "metric:score", "DESC"), (Ids{"b", "a", "c"}));
  add("d", "2024-05-01 04:00:00");
  add("e", "2024-05-01 05:00:00");
  // False sorts before true, giving "b" and then "a". The runs without this metric follow, newest
  // first, even though the sort is ascending.
  EXPECT_EQ(ids(Value::object(), "metric:ok", "asc"), (Ids{"b", "a", "e", "d", "c"}));
}

TEST_F(SqliteRuns, MetricWritesAreAllOrNothing) {
  add("a", "2024-05-01 01:00:00");
  // The first row is valid and the second has the kind "text", which the database refuses. The
  // valid row and the JSON on the run must be rolled back with it.
  EXPECT_THROW(persist_run_metrics_query(pool_, "a", R"({"x": 1})",
                                         {{"a", "p", "x", "int", std::nullopt, 1, std::nullopt},
                                          {"a", "p", "y", "text", std::nullopt, 1, std::nullopt}}),
               SqliteError);
  EXPECT_EQ((*pool_.query_one("SELECT custom_metrics FROM runs"))["custom_metrics"], "{}");
  EXPECT_EQ((*pool_.query_one("SELECT COUNT(*) AS n FROM run_metric_values"))["n"], 0);
}

TEST_F(SqliteRuns, SortOrders) {
  add("r1", "2024-05-01 01:00:00");
  add("r2", "2024-05-01 02:00:00");
  add("r3", "2024-05-01 03:00:00");
  update_run_thumb_label_query(pool_, true, "r1");
  update_run_thumb_label_query(pool_, false, "r2");
  // Labels rank as none, down, up in ascending order.
  EXPECT_EQ(ids(Value::object(), "label", "ASC"), (Ids{"r3", "r2", "r1"}));
  EXPECT_EQ(ids(Value::object(), "runId", "asc"), (Ids{"r1", "r2", "r3"}));
  // Only "asc", in any case, sorts upwards; another word such as "ascending" falls back to
  // descending.
  EXPECT_EQ(ids(Value::object(), "runId", "ascending"), (Ids{"r3", "r2", "r1"}));
  set("UPDATE runs SET session_input_summary = ? WHERE run_id = ?", {"  beta ", "r1"});
  set("UPDATE runs SET session_input_summary = ? WHERE run_id = ?", {"Alpha", "r2"});
  set("UPDATE runs SET session_input_summary = ? WHERE run_id = ?", {"   ", "r3"});
  // Summaries are compared trimmed and without regard to case, so "Alpha" comes before "  beta ".
  // One made of spaces counts as missing and goes last.
  EXPECT_EQ(ids(Value::object(), "sessionInput", "ASC"), (Ids{"r2", "r1", "r3"}));
  finalize_run_runtime_query(pool_, 5.0, "r1");
  // "r2" is not finalized, so its active seconds serve as its latency: 9 against the final 5 of
  // "r1". "r3" has neither value and sorts last.
  update_run_active_runtime_seconds_query(pool_, 9.0, "r2");
  EXPECT_EQ(ids(Value::object(), "latency", "DESC"), (Ids{"r2", "r1", "r3"}));
  // Although the minimum is 0, "r3" is left out because it has no latency at all; "r2" exceeds the
  // maximum with 9.
  EXPECT_EQ(ids(Value{{"latency_min", 0}, {"latency_max", 6}}), (Ids{"r1"}));
  set("INSERT INTO project_tags (tag_id, project_id, name, color) VALUES ('t1', 'p', 'zed', 'red'), "
      "('t2', 'p', 'Abc', 'blue')",
      {});
  set("INSERT INTO run_tags VALUES ('r1', 't1'), ('r2', 't2'), ('r2', 't1')", {});
  EXPECT_EQ(ids(Value::object(), "tags", "ASC"), (Ids{"r3", "r2", "r1"}));  // "", "Abc,zed", "zed"
}

TEST_F(SqliteRuns, PagingCountingAndCodeVersions) {
  // One run per hour, so a higher number means a newer run and "r4" is listed first.
  for (int i = 0; i < 5; ++i) add("r" + std::to_string(i), "2024-05-01 0" + std::to_string(i) + ":00:00");
  set("UPDATE runs SET code_version_json = ? WHERE run_id IN ('r1', 'r2')", {R"({"short_commit_sha": "abc1234"})"});
  set("UPDATE runs SET code_version_json = ? WHERE run_id = 'r3'", {R"({"short_commit_sha": "fff0000"})"});
  set("UPDATE runs SET code_version_json = 'not json' WHERE run_id = 'r4'", {});
  // Without "r0" the order is r4, r3, r2, r1. Skipping one and taking two gives r3 and r2, while
  // the total of 4 counts the matches before paging.
  const FilteredRuns page = query_runs_filtered(pool_, std::string("p"), {"r0"}, Value::object(), "timestamp", "DESC",
                                                2, 1, std::nullopt);
  EXPECT_EQ(page.total, 4);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0]["run_id"], "r3");
  EXPECT_EQ(page.rows[0].size(), 13u);
  // The last argument turns the counting off. The total is then -1, which callers must not read as
  // an empty result.
  EXPECT_EQ(query_runs_filtered(pool_, std::string("p"), {}, Value::object(), "timestamp", "DESC", 2, 2, std::nullopt,
                                true)
                .total,
            -1);
  // The filter looks inside the stored JSON. The broken text on "r4" must count as no match and
  // not make the query fail.
  EXPECT_EQ(ids(Value{{"code_version", {"abc1234"}}}), (Ids{"r2", "r1"}));
  // "r1" and "r2" share a version and give one row; "r0" without a version and "r4" with broken
  // JSON give none.
  EXPECT_EQ(get_distinct_code_versions_query(pool_, std::string("p"), std::nullopt),
            (std::vector<Row>{Row{{"code_version", "fff0000"}}, Row{{"code_version", "abc1234"}}}));
  EXPECT_EQ(get_runs_excluding_ids_query(pool_, {"r4"}, 1, 0, std::string("p"), std::nullopt)[0]["run_id"], "r3");
  // Without a project or user scope all five runs are considered, and excluding two leaves 3.
  EXPECT_EQ(get_run_count_excluding_ids_query(pool_, {"r4", "r3"}, std::nullopt, std::nullopt), 3);
}

TEST_F(SqliteRuns, TimeSeriesBucketsTopLevelRuns) {
  add("a", "2024-05-01 10:00:01");
  add("b", "2024-05-01 10:00:59");
  // Lies in the same minute as its parent "a" but is a sub-run, so the bucket counts 2 and not 3.
  add("child", "2024-05-01 10:00:30", "p", "step", std::string("a"));
  add("c", "2024-05-01 10:05:00");
  add("other", "2024-05-01 10:00:00", "q");
  // Buckets are 60 seconds wide and named by their start. The empty minutes between 10:00 and
  // 10:05 give no rows, so a caller that wants zeros has to fill them in.
  EXPECT_EQ(get_runs_timeseries_query(pool_, "p", "2024-05-01 00:00:00", "2024-05-01 23:59:59", 60, std::nullopt),
            (std::vector<Row>{Row{{"bucket_start", "2024-05-01 10:00:00"}, {"count", 2}},
                              Row{{"bucket_start", "2024-05-01 10:05:00"}, {"count", 1}}}));
  // The average is 110 / 5 = 22. For the 95th percentile the position is 0.95 * 4 = 3.8, between
  // the sorted values 4 and 100, which gives 4 + 0.8 * 96 = 80.8.
  const double runtimes[] = {1, 2, 3, 4, 100};
  for (int i = 0; i < 5; ++i) {
    const std::string id = "d" + std::to_string(i);
    add(id, "2024-05-02 08:00:0" + std::to_string(i));
    finalize_run_runtime_query(pool_, runtimes[i], id);
  }
  add("e", "2024-05-02 09:00:00");
  // Shows the rounding to three decimals: 7.1234 comes back as 7.123. As the only value in its
  // bucket it is both the average and the percentile.
  finalize_run_runtime_query(pool_, 7.1234, "e");
  // Has no runtime, so it must not enter the averages as a zero.
  add("unfinished", "2024-05-02 09:00:01");
  EXPECT_EQ(get_duration_timeseries_query(pool_, "p", "2024-05-02", "2024-05-03", 3600, std::nullopt),
            (std::vector<Row>{Row{{"bucket_start", "2024-05-02 08:00:00"}, {"avg", 22.0}, {"p95", 80.8}},
                              Row{{"bucket_start", "2024-05-02 09:00:00"}, {"avg", 7.123}, {"p95", 7.123}}}));
  // Before 1970 a bucket still starts at or before its runs.
  add("old", "1969-12-31 23:50:00");
  // 23:50 is 600 seconds before the epoch. Integer division by 1800 would truncate that to bucket
  // 0 and name 1970-01-01 00:00, after the run; rounding down gives -1800 seconds, which is 23:30.
  finalize_run_runtime_query(pool_, 5.0, "old");
  EXPECT_EQ(get_runs_timeseries_query(pool_, "p", "1969-01-01", "1970-01-02", 1800, std::nullopt),
            (std::vector<Row>{Row{{"bucket_start", "1969-12-31 23:30:00"}, {"count", 1}}}));
  EXPECT_EQ(get_duration_timeseries_query(pool_, "p", "1969-01-01", "1970-01-02", 1800, std::nullopt),
            (std::vector<Row>{Row{{"bucket_start", "1969-12-31 23:30:00"}, {"avg", 5.0}, {"p95", 5.0}}}));
  // With no values there is nothing to interpolate, so the result is defined as 0.
  EXPECT_DOUBLE_EQ(percentile_95({}), 0.0);
  // A bucket width of 0 cannot divide the time line and is refused.
  EXPECT_THROW(get_runs_timeseries_query(pool_, "p", "a", "b", 0, std::nullopt), std::invalid_argument);
}

TEST_F(SqliteRuns, WritesAndSingleRunReads) {
  add("r", "2024-05-01 01:00:00");
  finalize_run_runtime_query(pool_, 3.0, "r");
  // Only the first finalize counts; the later 8.0 must not replace the stored 3.0.
  finalize_run_runtime_query(pool_, 8.0, "r");
  EXPECT_EQ((*get_run_detail_query(pool_, "r"))["runtime_seconds"], 3.0);
  update_run_session_input_query(pool_, std::string("question"), "r");
  // A summary is stored only while the run still holds the text it was made from. This keeps a
  // late summary of an older input from landing on a newer one, and the return value tells whether
  // it was stored.
  EXPECT_FALSE(update_run_session_input_summary_if_current_query(pool_, "sum", "r", "older question"));
  EXPECT_TRUE(update_run_session_input_summary_if_current_query(pool_, "sum", "r", "question"));
  EXPECT_FALSE(update_run_session_output_summary_if_current_query(pool_, "sum", "missing", "x"));
  const Row metadata = *get_run_metadata_query(pool_, "r");
  EXPECT_EQ(metadata["session_input_summary"], "sum");
  EXPECT_EQ(metadata.size(), 14u);
  // The doubled, empty and unknown ids are skipped, so only "r" has an entry; a caller must expect
  // missing keys.
  EXPECT_EQ(get_run_scopes_query(pool_, {"r", "r", "", "missing"}),
            (std::map<std::string, Row>{{"r", Row{{"project_id", "p"}, {"user_id", nullptr}}}}));
  EXPECT_FALSE(get_run_scope_query(pool_, "missing").has_value());
  update_run_thumb_label_query(pool_, std::nullopt, "r");
  EXPECT_TRUE((*get_run_detail_query(pool_, "r"))["thumb_label"].is_null());

  // A sub-run under a taken name replaces the older row; run_count follows the rows.
  add("s1", "2024-05-01 02:00:00", "p", "Workflow run", std::string("r"));
  // Same parent and same name as "s1", so that row goes. The counter ends at 2, for "r" and "s2",
  // and not at 3.
  add("s2", "2024-05-01 03:00:00", "p", "Workflow run", std::string("r"));
  EXPECT_FALSE(get_run_scope_query(pool_, "s1").has_value());
  EXPECT_EQ(run_count("p"), 2);
  // Without a project list every project is reported, also "q" with 0 runs. An empty list, as
  // below, selects none.
  EXPECT_EQ(get_all_project_run_counts_query(pool_, std::nullopt, std::nullopt),
            (std::map<std::string, long long>{{"p", 2}, {"q", 0}}));
  EXPECT_TRUE(get_all_project_run_counts_query(pool_, Ids{}, std::nullopt).empty());
}

TEST_F(SqliteRuns, PrefixLookupIsLiteral) {
  add("ab-cd-1", "2024-05-01 01:00:00");
  add("AB_CD", "2024-05-01 02:00:00");
  add("abxcd", "2024-05-01 03:00:00");
  auto found = [&](const std::string& prefix) {
    Ids out;
    for (const auto& row : find_run_ids_by_prefix_query(pool_, prefix)) out.push_back(row["run_id"]);
    return out;
  };
  // Hyphens and letter case are ignored in the comparison, so "ABcd" finds "ab-cd-1". The
  // underscore is not dropped, which is why "AB_CD" does not match.
  EXPECT_EQ(found("ABcd"), (Ids{"ab-cd-1"}));
  // As a wildcard, "_" would also find "abxcd".
  EXPECT_EQ(found("ab_"), (Ids{"AB_CD"}));
  EXPECT_EQ(found("%"), Ids{});
}

TEST_F(SqliteRuns, DeletionRemovesRunDataAndRecomputesLastRunAt) {
  add("A", "2024-05-01 01:00:00");
  add("keep", "2024-04-01 01:00:00");
  set("UPDATE projects SET last_run_at = '2024-05-01 01:00:00' WHERE project_id = 'p'", {});
  set("INSERT INTO llm_calls (run_id, node_uuid) VALUES ('A', 'n1'), ('keep', 'n2')", {});
  set("INSERT INTO annotations (run_id) VALUES ('A')", {});
  // The result counts the distinct ids requested, here A and B, although no run "B" exists. It is
  // not the number of rows deleted when no user is given.
  EXPECT_EQ(delete_runs_by_ids_query(pool_, {"A", "A", "B"}, std::nullopt), 2);
  EXPECT_EQ((*pool_.query_one("SELECT COUNT(*) AS n FROM llm_calls"))["n"], 1);
  EXPECT_EQ((*pool_.query_one("SELECT COUNT(*) AS n FROM annotations"))["n"], 0);
  // The newest run is gone, so the project's time falls back to that of the remaining run.
  EXPECT_EQ((*pool_.query_one("SELECT last_run_at FROM projects WHERE project_id = 'p'"))["last_run_at"],
            "2024-04-01 01:00:00");
  EXPECT_EQ(run_count("p"), 1);
  // With a user given, a run that is not theirs is left alone and not counted.
  EXPECT_EQ(delete_runs_by_ids_query(pool_, {"keep"}, std::string("somebody")), 0);
  EXPECT_EQ(delete_runs_by_ids_query(pool_, {}, std::nullopt), 0);

  // Clears the runs and resets the counter, but leaves last_run_at on the project as it was,
  // unlike deletion by id.
  delete_all_runs_query(pool_);
  EXPECT_EQ(run_count("p"), 0);
  EXPECT_EQ((*pool_.query_one("SELECT last_run_at FROM projects WHERE project_id = 'p'"))["last_run_at"],
            "2024-04-01 01:00:00");
  EXPECT_EQ((*pool_.query_one("SELECT COUNT(*) AS n FROM llm_calls"))["n"], 1);  // the facade deletes calls next
  EXPECT_TRUE(get_run_ids_pending_purge_query(pool_, 10).empty());
}

}  // namespace
}  // namespace tarnel::storage::sqlite::runs

/*
 * Exercises the parts behind the run listing: parsing a range and slicing with it, collecting runs
 * page by page, and shaping a row for printing. The paging tests pass in a fake PageFetcher that
 * returns fixed pages and, where the order of requests matters, records what was asked. They pin
 * down both the collected rows and the point at which the paging stops.
 */
#include "cli/tarnel_cmd/run_listing.hpp"

#include <gtest/gtest.h>

#include "cli/tarnel_cmd/tool_output.hpp"

namespace tarnel::cli {
namespace {

// Each value equals its index, so a slice result shows directly which positions were taken.
json::Value numbers(int count) {
  json::Value items = json::Value::array();
  for (int i = 0; i < count; ++i) items.push_back(i);
  return items;
}

TEST(RunListing, RangesFollowPythonSliceRules) {
  const json::Value ten = numbers(10);
  // The second text is the normalised range. A missing start becomes 0, a missing end stays open,
  // and a single index n becomes n:n+1. So "-1" becomes -1:0, which runs from position 9 to 0 and
  // is empty, while ":-8" on ten items ends at position 2 and gives 0 and 1.
  const std::vector<std::tuple<std::string, std::string, json::Value>> cases = {
      {":50", "0:50", numbers(10)},
      {"10:", "10:", json::Value::array()},
      {"8:", "8:", {8, 9}},
      {"0:0", "0:0", json::Value::array()},
      {"3", "3:4", {3}},
      {"-1", "-1:0", json::Value::array()},
      {"-2:", "-2:", {8, 9}},
      {":-8", "0:-8", {0, 1}},
      {"5:2", "5:2", json::Value::array()},
      {" 2 : 4 ", "2:4", {2, 3}},
      {"1:3:5", "", json::Value()},  // "3:5" is not a whole number
  };
  for (const auto& [text, printed, expected] : cases) {
    // A null expectation marks a text that the parser must refuse.
    if (expected.is_null()) {
      EXPECT_THROW(parse_run_range(text), RangeError) << text;
      continue;
    }
    const RunRange range = parse_run_range(text);
    EXPECT_EQ(range.text(), printed) << text;
    EXPECT_EQ(py_slice(ten, range), expected) << text;
  }
  // The last text is the largest signed 64-bit number. As a single index it would need an end one
  // higher, which does not fit.
  for (const char* bad : {"a:", "1.5", "", "x", "9223372036854775807"}) {
    EXPECT_THROW(parse_run_range(bad), RangeError) << bad;
  }
}

json::Value run(const std::string& id, const std::string& status) { return {{"run_id", id}, {"status", status}}; }

TEST(RunListing, PagesThroughTheGlobalListByStoredRows) {
  std::vector<std::string> asked;
  const PageFetcher fetch = [&](const std::string& path, const QueryParams& params) -> json::Value {
    asked.push_back(path + (params.empty() ? "" : "?" + params[0].first + "=" + params[0].second));
    // Three rows come back but the next offset is 2: the running row is not counted, only the
    // finished and failed ones are.
    if (path == "/ui/runs") return {{"runs", {run("r1", "running"), run("a", "finished"), run("b", "failed")}}, {"has_more", true}};
    if (params[0].second == "2") return {{"runs", {run("c", "finished")}}, {"has_more", true}};
    // An empty page must end the loop although has_more is still true; otherwise the same offset
    // would be asked for again and again.
    return {{"runs", json::Value::array()}, {"has_more", true}};  // the list shrank meanwhile
  };
  const json::Value runs = fetch_all_runs(fetch);
  EXPECT_EQ(runs.size(), 4u);
  EXPECT_EQ(asked, (std::vector<std::string>{"/ui/runs", "/ui/runs/more?offset=2", "/ui/runs/more?offset=3"}));
}

TEST(RunListing, PagesThroughAProjectUntilTheFinishedTotal) {
  std::vector<std::string> offsets;
  const PageFetcher fetch = [&](const std::string& path, const QueryParams& params) -> json::Value {
    // The slash in "p/1" has to be percent-encoded, or it would split the path into another
    // segment.
    EXPECT_EQ(path, "/ui/projects/p%2F1/runs");
    offsets.push_back(params[1].second);
    if (params[1].second == "0") {
      return {{"running", {run("r", "running")}}, {"finished", {run("a", "finished"), run("b", "finished")}}, {"finished_total", 3}};
    }
    // The running row is repeated here and finished_total is absent. The result still holds "r"
    // once, followed by a, b and c, and the total of 3 from the first page stops the paging after
    // two requests.
    return {{"running", {run("r", "running")}}, {"finished", {run("c", "finished")}}};
  };
  const json::Value runs = fetch_project_runs(fetch, "p/1");
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0]["run_id"], "r");
  EXPECT_EQ(runs[3]["run_id"], "c");
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "2"}));
}

TEST(RunListing, AFailedPageIsTheAnswer) {
  const PageFetcher fetch = [](const std::string& path, const QueryParams&) -> json::Value {
    if (path == "/ui/runs") return {{"runs", {run("a", "finished")}}, {"has_more", true}};
    json::Value refused = failure("Server error");
    refused["code"] = 500;
    return refused;
  };
  // The failure replaces the list: the row already fetched from the first page is not returned as
  // a partial answer.
  EXPECT_EQ(fetch_all_runs(fetch)["code"], 500);
}

TEST(RunListing, PrintedRowReformatsIsoTimestamps) {
  const json::Value row = printed_run_row({{"run_id", "a"},
                                           {"name", "n"},
                                           {"status", "finished"},
                                           {"timestamp", "2024-05-01T10:00:00.5+00:00"},
                                           {"custom_metrics", nullptr},
                                           {"thumb_label", true},
                                           {"code_version", {{"short_commit_sha", "abc"}}},
                                           {"extra", 1}});
  // The fraction and the UTC offset are cut from the timestamp, null metrics become an empty
  // object, and the unknown key "extra" is dropped.
  EXPECT_EQ(json::dumps(row), R"({"run_id": "a", "name": "n", "status": "finished", "timestamp": "2024-05-01 10:00:00", )"
                              R"("custom_metrics": {}, "thumb_label": true, "code_version": {"short_commit_sha": "abc"}})");
  // Text that is not an ISO timestamp is passed through, and null stays null.
  EXPECT_EQ(printed_run_row({{"timestamp", "last week"}})["timestamp"], "last week");
  EXPECT_TRUE(printed_run_row({{"timestamp", nullptr}})["timestamp"].is_null());
}

}  // namespace
}  // namespace tarnel::cli

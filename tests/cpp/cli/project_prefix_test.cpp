/*
 * Runs match_project_id_prefix over project lists built in memory. The function answers with
 * either the matched id as a string or a JSON failure record, and the tests cover both sides:
 * which id wins, and what the failure tells the user.
 */
#include "cli/tarnel_cmd/project_prefix.hpp"

#include <gtest/gtest.h>

namespace tarnel::cli {
namespace {

json::Value projects(const std::vector<std::string>& ids) {
  json::Value rows = json::Value::array();
  for (const auto& id : ids) rows.push_back({{"project_id", id}, {"name", "name of " + id}, {"description", ""}});
  return rows;
}

// Folds both kinds of result into one string, so a wrong outcome shows the actual id or error text
// in the test output instead of a bad variant access.
std::string matched(const std::variant<std::string, json::Value>& result) {
  return std::holds_alternative<std::string>(result) ? std::get<std::string>(result)
                                                     : "failure: " + std::get<json::Value>(result)["error"].get<std::string>();
}

TEST(ProjectPrefix, ResolvesExactIdsAndUniquePrefixes) {
  const json::Value rows = projects({"abc", "abcdef", "b7e1", "C0FFEE"});
  EXPECT_EQ(matched(match_project_id_prefix("abc", rows)), "abc");  // exact wins over a longer id
  // The blanks are trimmed first; "abcd" is no id itself but begins only "abcdef", so it is
  // unique.
  EXPECT_EQ(matched(match_project_id_prefix(" abcd ", rows)), "abcdef");
  EXPECT_EQ(matched(match_project_id_prefix("B7", rows)), "b7e1");  // letter case ignored
  // The answer is the id as stored, not as typed: "c0f" gives "C0FFEE".
  EXPECT_EQ(matched(match_project_id_prefix("c0f", rows)), "C0FFEE");
  EXPECT_EQ(matched(match_project_id_prefix("  ", rows)), "failure: Project ID is required.");
}

TEST(ProjectPrefix, UnknownAndAmbiguousPrefixesExplainThemselves) {
  const auto missing = std::get<json::Value>(match_project_id_prefix("zz", projects({"abc"})));
  EXPECT_EQ(json::dumps(missing),
            R"({"status": "error", "error": "No project found for project-id prefix 'zz'.", )"
            R"("hint": "Run `uv run tarnel projects` to list available project IDs."})");

  std::vector<std::string> ids;
  // The ids a0 to a11 all match "A", two more than the ten the failure lists.
  for (int i = 0; i < 12; ++i) ids.push_back("a" + std::to_string(i));
  const auto ambiguous = std::get<json::Value>(match_project_id_prefix("A", projects(ids)));
  EXPECT_EQ(ambiguous["error"], "Project-id prefix 'A' is ambiguous.");
  ASSERT_EQ(ambiguous["matches"].size(), 10u);
  // Each listed match carries only the id and the name; the description is left out.
  EXPECT_EQ(ambiguous["matches"][0], (json::Value{{"project_id", "a0"}, {"name", "name of a0"}}));
  EXPECT_EQ(ambiguous["hint"], "Use a longer prefix or the full project ID.");
}

}  // namespace
}  // namespace tarnel::cli

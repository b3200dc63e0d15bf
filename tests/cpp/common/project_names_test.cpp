/*
 * Checks the rules for project names: normalising, testing whether a name is free, and suggesting
 * a free one from a base name or a root folder. Expected results come from the marker fixture,
 * whose rows supply the existing projects and optionally one project id to exclude. A row with an
 * "error" member expects an exception with exactly that text instead of a result.
 */
#include "common/project_names.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace tarnel::project {
namespace {

// A null in the fixture becomes an empty optional, meaning that no project is excluded.
std::optional<std::string> exclude_of(const json::Value& row) {
  const auto& value = row["exclude_project_id"];
  return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}

// Fails when the call returns normally or the message differs in any character. Exceptions other
// than std::invalid_argument are not caught here and fail the calling test.
void expect_error(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected: " << message;
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(error.what(), message);
  }
}

TEST(ProjectNames, AreTrimmedAndNeverEmpty) {
  const json::Value table = testing::load_fixture("project_marker.json");
  for (const auto& row : table["name_normalization"]) {
    const std::string name = row["name"].get<std::string>();
    SCOPED_TRACE(json::dumps(row["name"]));
    if (row.contains("error")) {
      expect_error([&] { normalize_project_name(name); }, row["error"].get<std::string>());
    } else {
      EXPECT_EQ(normalize_project_name(name), row["normalized"].get<std::string>());
    }
  }
}

TEST(ProjectNames, Availability) {
  const json::Value table = testing::load_fixture("project_marker.json");
  for (const auto& row : table["name_availability"]) {
    const std::string name = row["name"].get<std::string>();
    SCOPED_TRACE(json::dumps(row));
    if (row.contains("error")) {
      expect_error([&] { is_project_name_available(name, exclude_of(row), row["projects"]); },
                   row["error"].get<std::string>());
    } else {
      EXPECT_EQ(is_project_name_available(name, exclude_of(row), row["projects"]), row["available"].get<bool>());
    }
  }
}

TEST(ProjectNames, Suggestions) {
  const json::Value table = testing::load_fixture("project_marker.json");
  for (const auto& row : table["name_suggestions"]) {
    SCOPED_TRACE(json::dumps(row));
    EXPECT_EQ(suggest_available_project_name(row["base_name"].get<std::string>(), exclude_of(row), row["projects"]),
              row["suggestion"].get<std::string>());
  }
  // These rows start from a folder path instead of a base name, with the same exclusion and
  // project list.
  for (const auto& row : table["root_name_suggestions"]) {
    SCOPED_TRACE(json::dumps(row));
    EXPECT_EQ(suggest_project_name_for_root(row["root"].get<std::string>(), exclude_of(row), row["projects"]),
              row["suggestion"].get<std::string>());
  }
}

TEST(ProjectNames, RowsWithoutATextNameTakeNoName) {
  const json::Value projects = json::parse_tolerant(
      R"([{"project_id": "a", "name": null}, {"project_id": "b"}, {"project_id": "c", "name": 7}])");
  // The third project's name is the number 7, not text, so the name "7" is still free and comes
  // back without a change.
  EXPECT_EQ(suggest_available_project_name("7", std::nullopt, projects), "7");
  // A null name must not be turned into the text "None", which is how Python prints it; otherwise
  // this name would count as taken.
  EXPECT_TRUE(is_project_name_available("None", std::nullopt, projects));
}

}  // namespace
}  // namespace tarnel::project

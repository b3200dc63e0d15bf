// Projects, tags, metric columns and locations through the facade and the real
// SQLite backend.
#include <gtest/gtest.h>

#include "storage/errors.hpp"
#include "storage/sqlite_facade_fixture.hpp"

namespace tarnel::storage {
namespace {

using json::Value;

// Fixture for the project tests. Its helpers read back stored state and turn refusals into message
// text that can be compared.
class SqliteProjects : public testing::SqliteFacadeTest {
 protected:
  // Reads the row anew on each call, so a check sees what the last write stored. The project must
  // exist, because the optional is dereferenced without a test.
  Row project(const std::string& project_id) { return *db_.get_project(project_id); }

  // Returns the message of the refusal so that callers can compare the exact text. If nothing is
  // thrown, it records a failure and returns an empty string, and the test goes on; any other
  // exception type passes through.
  std::string expect_bad_request(const std::function<void()>& call) {
    try {
      call();
    } catch (const BadRequestError& error) {
      return error.what();
    }
    ADD_FAILURE() << "no BadRequestError";
    return "";
  }

  // Keeps the order of the rows, so comparisons also check how tags are sorted.
  TextList tag_names(const Rows& tags) {
    TextList names;
    for (const Row& tag : tags) names.push_back(tag["name"]);
    return names;
  }
};

TEST_F(SqliteProjects, SettingsKeepTheStoredValueAndNormalise) {
  // The tier is stored in upper case and the text "YES" is read as true.
  db_.upsert_project("p", "P", std::string("d"), std::string("low"), Value("YES"));
  EXPECT_EQ(project("p")["priors_latency_tier"], "LOW");
  EXPECT_EQ(project("p")["prior_injection_disabled"], true);

  // Leaving out the settings keeps them, but a null description is written as given and clears the
  // old "d".
  db_.upsert_project("p", "P2", std::nullopt);  // nothing given: both settings stay
  EXPECT_EQ(project("p")["priors_latency_tier"], "LOW");
  EXPECT_EQ(project("p")["prior_injection_disabled"], true);
  EXPECT_EQ(project("p")["name"], "P2");
  EXPECT_TRUE(project("p")["description"].is_null());

  // "off" counts as an explicit false, unlike a setting that is left out, and is stored as 0.
  db_.upsert_project("p", "P2", std::nullopt, std::nullopt, Value("off"));
  EXPECT_EQ(project("p")["prior_injection_disabled"], false);
  EXPECT_EQ(count("SELECT prior_injection_disabled FROM projects"), 0);

  // A stored tier outside the two known ones reads as the default.
  pool_.transaction([](sqlite::Connection& connection) {
    // The table's check constraint would refuse 'HIGH', so it is suspended while the value is
    // planted.
    connection.execute("PRAGMA ignore_check_constraints = ON");
    connection.execute("UPDATE projects SET priors_latency_tier = 'HIGH'");
    connection.commit();
    connection.execute("PRAGMA ignore_check_constraints = OFF");
  });
  EXPECT_EQ(db_.get_project_priors_latency_tier("p"), "MEDIUM");
  // For an unknown project the two setting getters fall back to defaults, while get_project
  // returns an empty optional.
  EXPECT_EQ(db_.get_project_priors_latency_tier("missing"), "MEDIUM");
  EXPECT_FALSE(db_.get_project_prior_injection_disabled("missing"));
  EXPECT_FALSE(db_.get_project("missing"));
}

TEST_F(SqliteProjects, RenameWithoutOrgKeepsTheProjectsOrganisation) {
  db_.upsert_project("p", "P", std::nullopt, std::nullopt, std::nullopt, std::string("acme"));
  // An upsert without an organisation keeps the stored one; only a project that is new gets
  // "local".
  db_.upsert_project("p", "Renamed", std::nullopt);
  EXPECT_EQ(project("p")["org_id"], "acme");
  db_.upsert_project("q", "Q", std::nullopt);
  EXPECT_EQ(project("q")["org_id"], "local");
}

TEST_F(SqliteProjects, AllProjectsMostRecentlyRunFirstNeverRunLast) {
  db_.upsert_project("never", "N", std::nullopt);
  db_.upsert_project("old", "O", std::nullopt);
  db_.upsert_project("new", "W", std::nullopt);
  // Gives "old" a fixed time in the past, while "new" is stamped by the call below. "never" keeps
  // an empty last_run_at and must sort after both.
  pool_.execute("UPDATE projects SET last_run_at = '2024-01-01 00:00:00' WHERE project_id = 'old'");
  db_.update_project_last_run_at("new");
  TextList order;
  for (const Row& row : db_.get_all_projects()) order.push_back(row["project_id"]);
  EXPECT_EQ(order, (TextList{"new", "old", "never"}));
}

TEST_F(SqliteProjects, TagRulesAndRunTags) {
  db_.upsert_project("p", "P", std::nullopt);
  db_.upsert_project("other", "O", std::nullopt);
  add_run("r", "p");
  // An empty project id makes a run outside any project, which the tag assignment further down
  // must refuse.
  add_run("loose", "");
  // Spaces around the name are trimmed before it is stored, while its letter case is kept.
  const Row bug = db_.create_project_tag("p", "  Bug ", "#f00");
  EXPECT_EQ(bug["name"], "Bug");
  const Row alpha = db_.create_project_tag("p", "alpha", "#0f0");
  const Row foreign = db_.create_project_tag("other", "bug", "#00f");  // other project: same name is fine

  // Names are unique per project regardless of case, so "BUG" clashes with the stored "Bug".
  EXPECT_EQ(expect_bad_request([&] { db_.create_project_tag("p", "BUG", "#000"); }),
            "A tag with this name already exists in the project.");
  // A name another request stored after this one's check is refused alike (a 409, not a failure).
  EXPECT_EQ(expect_bad_request([&] { db_.backend()->insert_project_tag_query("t-race", "p", "bug", "#000"); }),
            "A tag with this name already exists in the project.");
  // The name is checked after trimming, so one made of spaces counts as empty.
  EXPECT_EQ(expect_bad_request([&] { db_.create_project_tag("p", "   ", "#000"); }), "Tag name is required.");
  EXPECT_EQ(expect_bad_request([&] { db_.create_project_tag("nope", "x", "#000"); }), "Project not found.");
  // Sorting ignores case: in plain byte order "Bug" would come before "alpha". The refused names
  // left no tags behind.
  EXPECT_EQ(tag_names(db_.get_project_tags("p")), (TextList{"alpha", "Bug"}));

  const std::string b = bug["tag_id"], a = alpha["tag_id"];
  // The given list replaces the run's tags. The doubled id is stored once, and the result comes
  // back in name order, not in the order given.
  EXPECT_EQ(tag_names(db_.replace_run_tags("r", {b, b, a})), (TextList{"alpha", "Bug"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_tags WHERE run_id = 'r'"), 2);
  // One tag from another project refuses the whole list. The count below stays at 2, so the old
  // tags were not removed before the check.
  EXPECT_EQ(expect_bad_request([&] { db_.replace_run_tags("r", {a, foreign["tag_id"]}); }),
            "All tags must belong to the run's project.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_tags WHERE run_id = 'r'"), 2);  // unchanged
  EXPECT_EQ(expect_bad_request([&] { db_.replace_run_tags("missing", {a}); }), "Run not found.");
  // The run's project is checked even for an empty list, so clearing the tags of a run without a
  // project is refused too.
  EXPECT_EQ(expect_bad_request([&] { db_.replace_run_tags("loose", {}); }),
            "Tags can only be assigned to project-scoped runs.");

  // The tag exists, but in project "p"; a lookup from another project must treat it as absent.
  EXPECT_EQ(expect_bad_request([&] { db_.delete_project_tag("other", b); }), "Tag not found.");
  // Deleting a tag also takes it off the runs that carry it, so "r" goes from two tags to one.
  db_.delete_project_tag("p", b);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_tags WHERE run_id = 'r'"), 1);
  // An empty list is a valid request that removes the remaining tag.
  EXPECT_TRUE(db_.replace_run_tags("r", {}).empty());
}

TEST_F(SqliteProjects, MetricColumnsOnlyForKindsWithStoredValues) {
  db_.upsert_project("p", "P", std::nullopt);
  add_run("r1", "p");
  add_run("r2", "p");
  // Five metrics are declared, but only done, score and steps receive values below. The columns
  // must leave out "never" and "empty".
  pool_.execute(
      "INSERT INTO project_metric_kinds VALUES ('p', 'done', 'bool'), ('p', 'never', 'bool'), ('p', 'score', "
      "'float'), ('p', 'steps', 'int'), ('p', 'empty', 'int')");
  // Each row fills only the value slot that fits its kind, in the order bool, int, float, and
  // leaves the other two NULL.
  pool_.execute(
      "INSERT INTO run_metric_values VALUES ('r1', 'p', 'done', 'bool', 1, NULL, NULL), "
      "('r1', 'p', 'score', 'float', NULL, NULL, 0.5), ('r2', 'p', 'score', 'float', NULL, NULL, 2.0), "
      "('r2', 'p', 'steps', 'int', NULL, 7, NULL)");
  // A bool column offers both values although only true is stored. Numeric columns give the range
  // over the project's runs: score spans 0.5 to 2.0, and the single steps value 7 is both min and
  // max.
  const Value expected = json::parse_tolerant(
      R"([{"key": "done", "kind": "bool", "values": [false, true]},
          {"key": "score", "kind": "float", "min": 0.5, "max": 2.0},
          {"key": "steps", "kind": "int", "min": 7, "max": 7}])");
  EXPECT_EQ(Value(db_.backend()->get_project_custom_metric_columns_query("p")), expected);
  EXPECT_TRUE(db_.backend()->get_project_custom_metric_columns_query("").empty());
  // The kind map comes from the declared metrics of a project; without a project it is empty.
  EXPECT_EQ(db_.get_project_metric_kind_map(std::string("p")).at("score"), "float");
  EXPECT_TRUE(db_.get_project_metric_kind_map(std::nullopt).empty());
}

TEST_F(SqliteProjects, LocationsMatchWholeFoldersAndTheDeepestWins) {
  db_.upsert_project_location("u", "app", "/work/app");
  // This location lies inside the first one and is stored with a closing slash, which lookups
  // return unchanged.
  db_.upsert_project_location("u", "inner", "/work/app/tools/");
  using Found = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(db_.find_project_for_location("u", "/work/app"), Found({"app", "/work/app"}));
  // The path is normalised before matching: the double slash and the parent step reduce it to
  // /work/app/src.
  EXPECT_EQ(db_.find_project_for_location("u", "/work//app/src/../src"), Found({"app", "/work/app"}));
  // Both locations contain this path; the longer one wins.
  EXPECT_EQ(db_.find_project_for_location("u", "/work/app/tools/x"), Found({"inner", "/work/app/tools/"}));
  // "/work/apple" starts with the text "/work/app" but is not inside that folder, so a plain
  // prefix comparison would be wrong here.
  EXPECT_EQ(db_.find_project_for_location("u", "/work/apple"), std::nullopt);
  EXPECT_EQ(db_.find_project_for_location("someone-else", "/work/app"), std::nullopt);

  db_.upsert_project_location("u", "moved", "/work/app");  // the same folder now names another project
  EXPECT_EQ(db_.find_project_for_location("u", "/work/app/src")->first, "moved");
  // An empty list selects no projects, while leaving the argument out selects all of them. The two
  // rows that remain show that "moved" replaced "app" and was not added beside it.
  EXPECT_TRUE(db_.get_all_project_location_rows(TextList{}).empty());
  EXPECT_EQ(db_.get_all_project_location_rows().size(), 2u);
  db_.delete_project_location("u", "moved", "/work/app");
  EXPECT_EQ(db_.get_all_project_locations("moved").size(), 0u);

  // The same folder written another way is still the same folder.
  db_.upsert_project_location("u", "first", "/work/other");
  // The closing slash does not make a new folder, so "second" takes over the row and "first" is
  // left without a location.
  db_.upsert_project_location("u", "second", "/work/other/");
  EXPECT_EQ(db_.find_project_for_location("u", "/work/other/src")->first, "second");
  EXPECT_EQ(db_.get_all_project_locations("first").size(), 0u);
}

TEST_F(SqliteProjects, UserCountsPreferMembersOverLocations) {
  // Both projects get a location for each of three users, so they differ only in the members added
  // below.
  for (const char* user : {"a", "b", "c"}) {
    db_.upsert_project_location(user, "with_members", std::string("/m/") + user);
    db_.upsert_project_location(user, "without", std::string("/w/") + user);
  }
  // "z" is a member without a location. The expected 2 is therefore the number of members, not of
  // the three users with locations or of those in both groups.
  pool_.execute("INSERT INTO project_members (project_id, user_id, role) VALUES ('with_members', 'a', 'admin'), "
                "('with_members', 'z', 'viewer')");
  const CountsById counts = db_.get_all_project_user_counts();
  EXPECT_EQ(counts.at("with_members"), 2);
  EXPECT_EQ(counts.at("without"), 3);
  // A requested project without any users is missing from the map instead of appearing with 0.
  EXPECT_EQ(db_.get_all_project_user_counts(TextList{"without", "absent"}), (CountsById{{"without", 3}}));
  EXPECT_TRUE(db_.get_all_project_user_counts(TextList{}).empty());
}

TEST_F(SqliteProjects, DeletingAProjectRemovesItsRunsAndAccessButKeepsPriors) {
  db_.upsert_project("p", "P", std::nullopt);
  db_.upsert_project("keep", "K", std::nullopt);
  add_run("r", "p");
  add_run("other", "keep");
  const Row tag = db_.create_project_tag("p", "t", "#fff");
  db_.replace_run_tags("r", {tag["tag_id"]});
  pool_.execute("INSERT INTO llm_calls (run_id, node_uuid) VALUES ('r', 'n')");
  pool_.execute("INSERT INTO project_members (project_id, user_id, role) VALUES ('p', 'u', 'admin')");
  pool_.execute("INSERT INTO project_agents (agent_id, project_id, name, token_hash) VALUES ('a', 'p', 'A', 'h')");
  pool_.execute("INSERT INTO prior_records (prior_id, project_id) VALUES ('x', 'p')");
  db_.upsert_project_location("u", "p", "/p");

  db_.delete_project("p");
  EXPECT_FALSE(db_.get_project("p"));
  // Each entry is pasted after FROM, so it may carry its own WHERE. Only runs needs one, because
  // the run of "keep" must survive; the other tables held rows of "p" alone and must end up empty.
  for (const char* table : {"runs WHERE project_id = 'p'", "llm_calls", "run_tags", "project_tags",
                            "project_members", "project_agents", "user_project_locations"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The prior record of the deleted project is still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prior_records"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
}

}  // namespace
}  // namespace tarnel::storage

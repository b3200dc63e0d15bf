/*
 * Checks how a new database file gets filled from a seed, both by calling
 * ensure_default_sqlite_seed directly and by starting a pool whose options carry a demo_seed. A
 * successful copy is read back through SQL to see that the placeholder location and the seed's
 * user were rewritten and that the schema is complete. The other cases are those where no copy may
 * happen or where one fails, and there the folder is searched for leftovers. Every test works in
 * its own TempFolder. The switches are environment variables shared by the whole process, so the
 * scoped objects that set them must outlive the call being tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/model_settings_columns.hpp"
#include "storage/sqlite/demo_seed.hpp"
#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/schema.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::storage::sqlite {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::file_in;

std::string packaged_database() { return std::string(TARNEL_SOURCE_ASSETS_DIR) + "/" + DEFAULT_SEED_DB_RESOURCE; }

// Both switches off, whatever the environment of the test run holds.
struct SeedingAllowed {
  ScopedEnv disable{"TARNEL_DISABLE_DEFAULT_DB_SEED", nullptr};
  ScopedEnv testing{"_TARNEL_TESTING", nullptr};
};

// Looks only at the folder itself and at the last extension: `a.sqlite.tmp` is found,
// `a.tmp.sqlite` is not. The iterator throws when the folder is missing, so an empty result also
// shows that the folder exists.
std::vector<std::string> leftover_temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename());
  }
  return found;
}

// The map sorts tables by name, so two databases compare equal whatever order their tables were
// created in. The column vectors keep their declared order, so a moved column counts as a
// difference.
std::map<std::string, std::vector<std::string>> table_columns(Connection& c) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& table : c.query_all("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    for (const auto& column : c.query_all("SELECT name FROM pragma_table_info(?)", {table["name"].get<std::string>()})) {
      out[table["name"]].push_back(column["name"]);
    }
  }
  return out;
}

TEST(SqliteDemoSeed, FirstStartCopiesAndRewritesThePackagedDatabase) {
  SeedingAllowed allowed;
  TempFolder folder;
  PoolOptions options = testing::test_pool_options(folder, 1);
  const std::string demo_root = file_in(folder, "home/tarnel-demo");
  options.demo_seed = DemoSeedSource{packaged_database(), demo_root};
  ConnectionPool pool(options);
  PooledConnection c = pool.get_conn();

  // The whole table is compared, so a user row surviving from the packaged file next to the local
  // one would fail here.
  EXPECT_EQ(c->query_all("SELECT user_id, full_name, email FROM users"),
            (std::vector<Row>{Row{{"user_id", "__local_deployment__"}, {"full_name", "Local Deployment"}, {"email", ""}}}));
  EXPECT_EQ(c->query_all("SELECT project_location FROM user_project_locations WHERE user_id = ? AND project_id = ?",
                         {LOCAL_DEPLOYMENT_USER_ID, DEFAULT_SEED_PROJECT_ID}),
            (std::vector<Row>{Row{{"project_location", demo_root}}}));
  // DISTINCT also returns NULL as a value, so a single run without a user would add a second row.
  // An empty runs table would give no row and fail too.
  EXPECT_EQ(c->query_all("SELECT DISTINCT user_id FROM runs"), (std::vector<Row>{Row{{"user_id", LOCAL_DEPLOYMENT_USER_ID}}}));
  EXPECT_EQ(c->query_all("SELECT cwd FROM runs LIMIT 1"), (std::vector<Row>{Row{{"cwd", demo_root}}}));
  // No column of any table still holds the placeholder (a run's log shows it to the user).
  for (const auto& table : c->query_all("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    const std::string name = table["name"].get<std::string>();
    for (const auto& column : c->query_all("SELECT name FROM pragma_table_info(?)", {name})) {
      // Identifiers cannot be bound, so the names are quoted into the text and only the
      // placeholder is a parameter. The cast lets instr search numbers and blobs as text. For a
      // NULL value instr gives NULL, and the row is not counted.
      const std::string sql = "SELECT COUNT(*) AS n FROM \"" + name + "\" WHERE instr(CAST(\"" +
                              column["name"].get<std::string>() + "\" AS TEXT), ?) > 0";
      EXPECT_EQ((*c->query_one(sql, {DEFAULT_SEED_PROJECT_LOCATION}))["n"], 0) << name << "." << column["name"];
    }
  }
  // The copy went through the schema pass: every table is there, run counts hold.
  EXPECT_EQ((*c->query_one("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table'"))["n"], 20);
  // The count on the right covers the runs of all projects, so this holds only while every
  // packaged run belongs to the default project.
  EXPECT_EQ((*c->query_one("SELECT run_count FROM projects WHERE project_id = ?", {DEFAULT_SEED_PROJECT_ID}))["run_count"],
            (*c->query_one("SELECT COUNT(*) AS n FROM runs"))["n"]);
  EXPECT_EQ(leftover_temporaries(folder.path() / "db"), std::vector<std::string>{});
}

// Two comparisons work together here. The first shows that the tables already in the packaged file
// keep their columns through init_db, the second that the result equals a schema built from
// nothing. A column added to the schema but not to the packaged file therefore fails this test.
TEST(SqliteDemoSeed, PackagedDatabaseHoldsEveryCurrentColumnAndNoSecrets) {
  TempFolder folder;
  // init_db writes to the file it is given, so the test works on a copy and leaves the asset as it
  // is.
  fs::copy_file(packaged_database(), file_in(folder, "packaged.sqlite"));
  Connection packaged = Connection::open(file_in(folder, "packaged.sqlite"), std::chrono::milliseconds(1000));
  const auto before = table_columns(packaged);
  init_db(packaged);
  const auto after = table_columns(packaged);
  // The schema pass adds only whole tables to the packaged file, never columns.
  for (const auto& [table, columns] : before) EXPECT_EQ(after.at(table), columns) << table;
  // Equality with a new file rules out missing tables as well as extra ones that only the packaged
  // file has.
  Connection fresh = Connection::open(file_in(folder, "fresh.sqlite"), std::chrono::milliseconds(1000));
  init_db(fresh);
  EXPECT_EQ(after, table_columns(fresh));

  // The list is built from the tiers and credential fields of the settings code, so a new tier or
  // field is covered without a change here. Two tiers with two fields each would give 1 + 2 * 2 =
  // 5 columns.
  std::string secret_columns = "replay_api_keys_json";
  for (const auto tier : model_settings::USER_LLM_TIERS) {
    for (const auto field : model_settings::TIER_CREDENTIAL_FIELD_NAMES) {
      secret_columns += ", " + model_settings::tier_field_column(tier, field);
    }
  }
  for (const auto& row : packaged.query_all("SELECT " + secret_columns + " FROM users")) {
    for (const auto& [column, value] : row.items()) {
      EXPECT_TRUE(value.is_null() || value == "") << column << " holds a value in the packaged database";
    }
  }
  EXPECT_EQ((*packaged.query_one("SELECT COUNT(*) AS n FROM project_agents"))["n"], 0);
  EXPECT_LE((*packaged.query_one("SELECT COUNT(*) AS n FROM users"))["n"].get<int>(), 1);
}

// A small seed of the test's own, with the placeholder in the places that matter.
std::string make_seed(const TempFolder& folder) {
  const std::string path = file_in(folder, "seed.sqlite");
  Connection seed = Connection::open(path, std::chrono::milliseconds(1000));
  init_db(seed);
  const std::string p = DEFAULT_SEED_PROJECT_LOCATION;
  // The user id differs from LOCAL_DEPLOYMENT_USER_ID, so finding that id later proves a rewrite.
  // The model name is there to show that a column outside the rewrite keeps its value.
  seed.execute("INSERT INTO users (user_id, full_name, email, llm_primary_model_name) VALUES ('u', 'U', 'u@x', 'm')");
  seed.execute("INSERT INTO user_project_locations VALUES ('u', ?, ?)", {DEFAULT_SEED_PROJECT_ID, p});
  // r1 holds the placeholder twice in one value, at the end of a longer command and inside a JSON
  // string. r2 below has no user and a text that only resembles the placeholder, and both must
  // come through unchanged.
  seed.execute("INSERT INTO runs (run_id, parent_run_id, user_id, cwd, command, environment) VALUES (?, ?, ?, ?, ?, ?)",
               {"r1", "r1", "u", p + "/a:" + p + "/b", "cd " + p, "{\"PWD\": \"" + p + "\"}"});
  seed.execute("INSERT INTO runs (run_id, parent_run_id, user_id, cwd) VALUES ('r2', 'r2', NULL, ?)",
               {std::string("__tarnel_default_project_root__")});
  // The inserts run inside an open transaction. Without the commit the rows would be missing from
  // the file that is copied later.
  seed.commit();
  return path;
}

TEST(SqliteDemoSeed, RewriteReplacesEveryExactPlaceholderAndEscapesJson) {
  SeedingAllowed allowed;
  TempFolder folder;
  // The quote and the backslash need escaping inside JSON but must stay as they are in plain text
  // columns. The two bytes of the accented letter check that text outside ASCII survives.
  const std::string root = file_in(folder, "we\"ird\\ho\xc3\xa9me/tarnel-demo");
  const std::string database = file_in(folder, "db/runs.sqlite");
  ASSERT_TRUE(ensure_default_sqlite_seed(database, DemoSeedSource{make_seed(folder), root}));
  Connection c = Connection::open(database, std::chrono::milliseconds(1000));
  const Row r1 = *c.query_one("SELECT user_id, cwd, command, environment FROM runs WHERE run_id = 'r1'");
  EXPECT_EQ(r1["user_id"], LOCAL_DEPLOYMENT_USER_ID);
  EXPECT_EQ(r1["cwd"], root + "/a:" + root + "/b");
  EXPECT_EQ(r1["command"], "cd " + root);
  // Pasting the root in unescaped would end the JSON string at its quote, so the value is parsed
  // before it is compared.
  EXPECT_EQ(json::parse_tolerant(r1["environment"].get<std::string>())["PWD"], root);
  const Row r2 = *c.query_one("SELECT user_id, cwd FROM runs WHERE run_id = 'r2'");
  EXPECT_TRUE(r2["user_id"].is_null());
  EXPECT_EQ(r2["cwd"], "__tarnel_default_project_root__");
  EXPECT_EQ((*c.query_one("SELECT llm_primary_model_name AS m FROM users"))["m"], "m");
  // WAL mode is recorded in the database file itself. A copy in `delete` mode is complete on its
  // own and needs no log beside it.
  EXPECT_EQ((*c.query_one("PRAGMA journal_mode"))["journal_mode"], "delete");
  EXPECT_EQ(leftover_temporaries(folder.path() / "db"), std::vector<std::string>{});
}

// SQLite can replay a log it finds beside a database when opening it. If the second copy left the
// old log in place, the command changed in the deleted file could show up in the new one.
TEST(SqliteDemoSeed, ACopyAfterTheFileWasDeletedIgnoresItsLeftoverJournal) {
  SeedingAllowed allowed;
  TempFolder folder;
  const DemoSeedSource source{make_seed(folder), file_in(folder, "demo")};
  const std::string database = file_in(folder, "db/runs.sqlite");
  ASSERT_TRUE(ensure_default_sqlite_seed(database, source));
  {
    // A server stopped without closing its connections leaves its write-ahead log.
    Connection c = Connection::open(database, std::chrono::milliseconds(1000));
    c.query_all("PRAGMA journal_mode=WAL");
    // Without automatic checkpoints the update stays in the log and is not moved into the main
    // file.
    c.query_all("PRAGMA wal_autocheckpoint=0");
    c.execute("UPDATE runs SET command = 'changed in the old file'");
    c.commit();
    // The log is copied while the connection is open, because closing the last connection normally
    // checkpoints the log and deletes it. The commit comes first because only committed frames are
    // replayed.
    std::filesystem::copy_file(database + "-wal", file_in(folder, "left.wal"));
  }
  std::filesystem::remove(database);
  std::filesystem::copy_file(file_in(folder, "left.wal"), database + "-wal");
  ASSERT_TRUE(ensure_default_sqlite_seed(database, source));
  // Checked before the file is opened again, so it is the seeding that removed the log and not
  // SQLite.
  EXPECT_FALSE(std::filesystem::exists(database + "-wal"));
  Connection c = Connection::open(database, std::chrono::milliseconds(1000));
  EXPECT_EQ((*c.query_one("SELECT command FROM runs WHERE run_id = 'r1'"))["command"],
            "cd " + source.demo_project_root);
}

TEST(SqliteDemoSeed, NoCopyOverAnExistingFileOrWhenSwitchedOff) {
  TempFolder folder;
  const DemoSeedSource source{packaged_database(), file_in(folder, "demo")};
  {
    SeedingAllowed allowed;
    const std::string existing = file_in(folder, "existing.sqlite");
    { std::ofstream(existing) << "not a database"; }
    // The existence of the file alone decides: even content that is no database is kept byte for
    // byte.
    EXPECT_FALSE(ensure_default_sqlite_seed(existing, source));
    std::ifstream in(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a database");
  }
  for (const char* variable : {"TARNEL_DISABLE_DEFAULT_DB_SEED", "_TARNEL_TESTING"}) {
    SeedingAllowed allowed;
    // Declared after `allowed`, so it overrides one of the two cleared variables and is destroyed
    // first. Each switch must work alone.
    ScopedEnv off(variable, "1");
    const std::string database = file_in(folder, std::string(variable) + ".sqlite");
    EXPECT_FALSE(ensure_default_sqlite_seed(database, source)) << variable;
    EXPECT_FALSE(fs::exists(database));
  }
  {
    SeedingAllowed allowed;
    // A value of `true` does not switch the seeding off, unlike the `1` used above.
    ScopedEnv other_value("TARNEL_DISABLE_DEFAULT_DB_SEED", "true");
    EXPECT_TRUE(ensure_default_sqlite_seed(file_in(folder, "on.sqlite"), source));
  }
}

TEST(SqliteDemoSeed, FailuresLeaveNoDatabaseAndNoTemporaryFile) {
  SeedingAllowed allowed;
  TempFolder folder;
  const std::string database = file_in(folder, "db/runs.sqlite");
  try {
    ensure_default_sqlite_seed(database, DemoSeedSource{file_in(folder, "missing.sqlite"), file_in(folder, "demo")});
    FAIL() << "a missing packaged database was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Packaged SQLite seed DB not found: " + file_in(folder, "missing.sqlite"));
  }
  // A seed the rewrite cannot handle (no runs table): the error reaches the
  // caller and nothing is published, so the next start tries again.
  const std::string broken = file_in(folder, "broken.sqlite");
  {
    // The inner block closes this connection before the file is used as a seed.
    Connection seed = Connection::open(broken, std::chrono::milliseconds(1000));
    seed.execute_script("CREATE TABLE users (user_id TEXT, full_name TEXT, email TEXT);"
                        "CREATE TABLE user_project_locations (user_id TEXT, project_id TEXT, project_location TEXT);");
  }
  // The path is the one from the failed attempt above. Had that attempt left a file there, this
  // call would return false and not throw.
  EXPECT_THROW(ensure_default_sqlite_seed(database, DemoSeedSource{broken, file_in(folder, "demo")}), SqliteError);
  EXPECT_FALSE(fs::exists(database));
  EXPECT_EQ(leftover_temporaries(folder.path() / "db"), std::vector<std::string>{});
}

TEST(SqliteDemoSeed, SwitchedOffPoolStartsWithAnEmptySchema) {
  TempFolder folder;
  ScopedEnv off("TARNEL_DISABLE_DEFAULT_DB_SEED", "1");
  PoolOptions options = testing::test_pool_options(folder, 1);
  options.demo_seed = DemoSeedSource{packaged_database(), file_in(folder, "demo")};
  ConnectionPool pool(options);
  EXPECT_EQ((*pool.query_one("SELECT COUNT(*) AS n FROM runs"))["n"], 0);
  // The count is exact, here and in the first test, so a table added to the schema means changing
  // both numbers.
  EXPECT_EQ((*pool.query_one("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table'"))["n"], 20);
}

}  // namespace
}  // namespace tarnel::storage::sqlite

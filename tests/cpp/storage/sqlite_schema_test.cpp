/*
 * Runs init_db on files in several starting states (fresh, already current, older, user-scoped,
 * and one that makes it fail) and reads the outcome back from SQLite's own catalog. Small helpers
 * turn that catalog into sorted lists and text, so a whole schema compares in one assertion. Tests
 * that control the starting state open a bare Connection, script the old tables first and then
 * call init_db. Tests of triggers and constraints insert straight through a ConnectionPool without
 * calling init_db, so they depend on the pool having prepared the schema when it was built.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/model_settings_columns.hpp"
#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/schema.hpp"
#include "storage/sqlite/schema_tables.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::storage::sqlite {
namespace {

using testing::TempFolder;
using testing::file_in;

// The filter drops SQLite's internal entries, such as the automatic indexes behind PRIMARY KEY and
// UNIQUE, so the expected lists hold just what the schema names itself. Sorting by name makes the
// result independent of creation order.
std::vector<std::string> names(Connection& c, const char* type) {
  std::vector<std::string> out;
  for (const auto& row : c.query_all("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                                     "ORDER BY name",
                                     {type})) {
    out.push_back(row["name"]);
  }
  return out;
}

std::vector<std::string> columns(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row : c.query_all("SELECT name FROM pragma_table_info(?)", {table})) out.push_back(row["name"]);
  return out;
}

// Unlike names(), this keeps the internal entries and the full SQL text, so two equal results mean
// that no table, index, trigger or view was added, dropped or reworded.
std::string schema_text(Connection& c) {
  std::string out;
  for (const auto& row : c.query_all("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    out += json::dumps(row) + "\n";
  }
  return out;
}

// A plain connection on a fresh file, outside any pool.
struct RawDatabase {
  // Declared before the connection because the connection's initializer uses it, and because
  // members are destroyed in reverse: the file is closed before its folder goes.
  TempFolder folder;
  Connection connection = Connection::open(file_in(folder, "raw.sqlite"), std::chrono::milliseconds(1000));
};

TEST(SqliteSchema, NewFileGetsEveryTableTriggerIndexAndOneOrg) {
  RawDatabase db;
  init_db(db.connection);
  EXPECT_EQ(names(db.connection, "table"),
            (std::vector<std::string>{"annotation_project_state", "annotation_run_chunks", "annotations", "llm_calls",
                                      "orgs", "prior_embeddings", "prior_folders", "prior_records", "prior_retrievals",
                                      "priors_applied", "project_agents", "project_members", "project_metric_kinds",
                                      "project_tags", "projects", "run_metric_values", "run_tags", "runs",
                                      "user_project_locations", "users"}));
  EXPECT_EQ(names(db.connection, "trigger"), (std::vector<std::string>{"runs_count_delete", "runs_count_insert"}));
  // Counts named indexes alone, since names() leaves out the automatic ones; adding a CREATE INDEX
  // to the schema changes this number.
  EXPECT_EQ(names(db.connection, "index").size(), 26u);
  EXPECT_EQ(db.connection.query_all("SELECT org_id, name FROM orgs"),
            (std::vector<Row>{Row{{"org_id", "local"}, {"name", "Local Deployment"}}}));
  // A transaction left open here would keep the write lock and block other connections to the
  // file.
  EXPECT_FALSE(db.connection.in_transaction());

  const auto user_columns = columns(db.connection, "users");
  // The sum follows the table's layout: positions 0-3 are the leading columns, 4-58 the 55 model
  // settings, 59 the replay keys, 60-64 the five verified flags and 65 one last column.
  ASSERT_EQ(user_columns.size(), 4u + 55u + 1u + 5u + 1u);
  EXPECT_EQ(user_columns[4], "llm_primary_connection_type");
  EXPECT_EQ(user_columns[58], "llm_reranker_base_url");
  EXPECT_EQ(user_columns[59], "replay_api_keys_json");
  EXPECT_EQ(user_columns[64], "llm_reranker_verified");
  // The range is half open, so 4 up to 59 covers exactly the 55 settings columns; vector equality
  // also pins their order to the shared list.
  EXPECT_EQ(std::vector<std::string>(user_columns.begin() + 4, user_columns.begin() + 59),
            model_settings::USER_LLM_DB_COLUMNS());
}

TEST(SqliteSchema, SecondPassChangesNothing) {
  RawDatabase db;
  init_db(db.connection);
  const std::string before = schema_text(db.connection);
  init_db(db.connection);
  EXPECT_EQ(schema_text(db.connection), before);
  // The schema text says nothing about rows, so a second insert of the default organisation has to
  // be caught by counting.
  EXPECT_EQ((*db.connection.query_one("SELECT COUNT(*) AS n FROM orgs"))["n"], 1);
}

TEST(SqliteSchema, OlderFilesGainTheLaterColumns) {
  RawDatabase db;
  // These tables hold a row each and lack the columns checked below. CREATE TABLE IF NOT EXISTS
  // would leave such tables as they are, so the columns have to be added to them in place.
  db.connection.execute_script(
      "CREATE TABLE users (user_id TEXT PRIMARY KEY, full_name TEXT NOT NULL, email TEXT NOT NULL);"
      "INSERT INTO users VALUES ('u1', 'Ada', 'ada@example.com');"
      "CREATE TABLE llm_calls (run_id TEXT, node_uuid TEXT, input_json TEXT, PRIMARY KEY (run_id, node_uuid));"
      "INSERT INTO llm_calls VALUES ('r', 'n', '{}');");
  init_db(db.connection);
  // The row existed before the column did, so the upgrade must also give old rows the default
  // organisation.
  EXPECT_EQ((*db.connection.query_one("SELECT org_id FROM users WHERE user_id = 'u1'"))["org_id"], "local");
  const Row call = *db.connection.query_one("SELECT input_size, output_size FROM llm_calls");
  // The sizes stay NULL although input_json holds '{}': an old call is marked as unmeasured, not
  // measured during the upgrade.
  EXPECT_TRUE(call["input_size"].is_null());
  EXPECT_TRUE(call["output_size"].is_null());
}

TEST(SqliteSchema, TwoConnectionsUpgradingOneOlderFileAtOnceBothSucceed) {
  TempFolder folder;
  const auto path = file_in(folder, "old.sqlite");
  // The timeout is far longer than the 300 ms for which the lock is held below, so waiting
  // connections get the lock before they give up.
  Connection blocker = Connection::open(path, std::chrono::milliseconds(5000));
  // The first tables as older versions made them, without their later columns.
  for (const char* name : {"users", "projects", "runs"}) {
    std::string script;
    std::istringstream lines(schema_sql::section(name));
    // Old tables are derived from the current SQL by dropping lines, so this depends on each
    // removed column having a line to itself in the section text.
    for (std::string line; std::getline(lines, line);) {
      if (line.find("org_id TEXT") == std::string::npos && line.find("agent_id TEXT") == std::string::npos) {
        script += line + "\n";
      }
    }
    blocker.execute_script(script);
  }
  // Both passes see the columns missing while the write lock is held elsewhere,
  // then queue for it.
  blocker.begin_immediate();
  // Each thread writes just its own slot and the slots are read after the joins, so no mutex is
  // needed.
  std::vector<std::string> failures(2);
  std::vector<std::thread> passes;
  for (std::size_t i = 0; i < 2; ++i) {
    passes.emplace_back([&, i] {
      // An exception that escaped a thread would end the whole test program, so its text is kept
      // and compared on the main thread.
      try {
        Connection connection = Connection::open(path, std::chrono::milliseconds(5000));
        init_db(connection);
      } catch (const std::exception& failure) {
        failures[i] = failure.what();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  blocker.commit();
  for (auto& pass : passes) pass.join();
  // An empty text means no exception. A pass that trusted its check from before the wait would try
  // to add a column the other had already added, and SQLite would report a duplicate column here.
  EXPECT_EQ(failures, (std::vector<std::string>{"", ""}));
  for (const auto& [table, column] : {std::pair{"users", "org_id"}, {"projects", "org_id"}, {"runs", "agent_id"}}) {
    const auto present = columns(blocker, table);
    EXPECT_EQ(std::count(present.begin(), present.end(), column), 1) << table;
  }
}

TEST(SqliteSchema, RunCountFollowsInsertsDeletesAndReplacements) {
  TempFolder folder;
  ConnectionPool pool(testing::test_pool_options(folder, 1));
  pool.execute("INSERT INTO projects (project_id, name) VALUES ('p', 'P')");
  // Reads without a WHERE clause, which works because this test creates a single project.
  auto run_count = [&] { return (*pool.query_one("SELECT run_count FROM projects"))["run_count"].get<int>(); };
  pool.execute("INSERT INTO runs (run_id, parent_run_id, project_id, name) VALUES ('top', 'top', 'p', 'Top')");
  pool.execute("INSERT INTO runs (run_id, parent_run_id, project_id, name) VALUES ('s1', 'top', 'p', 'Step')");
  EXPECT_EQ(run_count(), 2);
  // Same (parent, name): the older sub-run row is replaced and counted as removed.
  pool.execute("INSERT OR REPLACE INTO runs (run_id, parent_run_id, project_id, name) VALUES ('s2', 'top', 'p', 'Step')");
  // The insert adds one and the replaced row takes one away: 2 + 1 - 1 = 2. SQLite fires delete
  // triggers for replaced rows only with recursive_triggers on; without it the count would drift
  // to 3.
  EXPECT_EQ(run_count(), 2);
  // This run names no project, so no project's count may move.
  pool.execute("INSERT INTO runs (run_id, parent_run_id) VALUES ('loose', 'loose')");
  EXPECT_EQ(run_count(), 2);
  pool.execute("DELETE FROM runs WHERE run_id = 's2'");
  EXPECT_EQ(run_count(), 1);
}

TEST(SqliteSchema, ConstraintsRefuseBadRows) {
  TempFolder folder;
  ConnectionPool pool(testing::test_pool_options(folder, 1));
  pool.execute("INSERT INTO project_tags (tag_id, project_id, name, color) VALUES ('t1', 'p', 'Alpha', 'red')");
  // In order: a tag name that collides with 'Alpha' once case is ignored, a thumb_label out of
  // range, and a status outside the allowed set.
  const char* refused[] = {
      "INSERT INTO project_tags (tag_id, project_id, name, color) VALUES ('t2', 'p', 'alpha', 'blue')",
      "INSERT INTO runs (run_id, parent_run_id, thumb_label) VALUES ('r', 'r', 2)",
      "INSERT INTO llm_calls (run_id, node_uuid, status) VALUES ('r', 'n', 'done')",
  };
  for (const char* sql : refused) {
    try {
      pool.execute(sql);
      // ADD_FAILURE does not stop the test, so the remaining statements are still tried.
      ADD_FAILURE() << "accepted: " << sql;
    } catch (const SqliteError& error) {
      // Checks the kind of error, so that a misspelt column or table cannot pass for a refused
      // row.
      EXPECT_TRUE(error.is_constraint_error()) << error.what();
    }
  }
  // A NULL passes a CHECK on a nullable column.
  pool.execute("INSERT INTO runs (run_id, parent_run_id, thumb_label) VALUES ('r', 'r', NULL)");
}

TEST(SqliteSchema, UserScopedPriorsAreRebuiltLatestCopyWinning) {
  RawDatabase db;
  // With user_id in the keys, one prior or folder can exist once per user. The rows below give ann
  // and bob copies of the same prior and folder, which must merge into one when user_id goes.
  db.connection.execute_script(R"sql(
    CREATE TABLE prior_records (prior_id TEXT, user_id TEXT, project_id TEXT, title TEXT, summary TEXT,
      content TEXT, path TEXT, prior_status TEXT, run_id TEXT, when_to_use TEXT, aliases_json TEXT,
      keywords_json TEXT, validation_metadata_json TEXT, created_at TIMESTAMP, updated_at TIMESTAMP,
      PRIMARY KEY (prior_id, user_id, project_id));
    INSERT INTO prior_records VALUES ('p1', 'ann', 'proj', 'Newer', '', '', 'x/y/', 'active', NULL, '', '[]', '[]', NULL,
      '2024-01-01 00:00:00', '2024-03-01 00:00:00');
    INSERT INTO prior_records VALUES ('p1', 'bob', 'proj', 'Older', '', '', 'x/', 'active', NULL, '', '[]', '[]', NULL,
      '2024-01-01 00:00:00', '2024-02-01 00:00:00');
    CREATE TABLE prior_folders (project_id TEXT, user_id TEXT, path TEXT, created_at TIMESTAMP,
      PRIMARY KEY (project_id, user_id, path));
    INSERT INTO prior_folders VALUES ('proj', 'ann', 'z/', '2024-05-02 00:00:00');
    INSERT INTO prior_folders VALUES ('proj', 'bob', 'z/', '2024-05-01 00:00:00');
    CREATE TABLE prior_embeddings (prior_id TEXT, user_id TEXT, project_id TEXT, embedding_cache_key TEXT,
      embedding_source_hash TEXT, embedding BLOB, updated_at TIMESTAMP);
    INSERT INTO prior_embeddings VALUES ('p1', 'ann', 'proj', 'k', 'h', x'00000000', '2024-03-01 00:00:00');
    INSERT INTO prior_embeddings VALUES ('gone', 'ann', 'proj', 'k', 'h', x'00000000', '2024-03-01 00:00:00');
  )sql");
  init_db(db.connection);
  // ann's copy wins by updated_at, March over February; created_at is equal and cannot decide.
  EXPECT_EQ(db.connection.query_all("SELECT prior_id, title FROM prior_records"),
            (std::vector<Row>{Row{{"prior_id", "p1"}, {"title", "Newer"}}}));
  // The embedding of 'gone' has no prior record to belong to, so the rebuild drops it.
  EXPECT_EQ(db.connection.query_all("SELECT prior_id FROM prior_embeddings"),
            (std::vector<Row>{Row{{"prior_id", "p1"}}}));
  // Folders merge the other way round: the earliest created_at is kept, here bob's 1 May over
  // ann's 2 May.
  EXPECT_EQ((*db.connection.query_one("SELECT created_at FROM prior_folders WHERE path = 'z/'"))["created_at"],
            "2024-05-01 00:00:00");
  for (const char* table : {"prior_records", "prior_folders", "prior_embeddings"}) {
    const auto found = columns(db.connection, table);
    EXPECT_EQ(std::find(found.begin(), found.end(), "user_id"), found.end()) << table;
  }
  EXPECT_EQ(names(db.connection, "table").size(), 20u);  // the *_user_scoped_old tables are gone
  // The folders the new record's path implies were backfilled.
  std::vector<std::string> paths;
  for (const auto& row : db.connection.query_all("SELECT path FROM prior_folders ORDER BY path")) paths.push_back(row["path"]);
  // 'x/y/' yields 'x/' and 'x/y/', while 'z/' comes from the old folders table.
  EXPECT_EQ(paths, (std::vector<std::string>{"x/", "x/y/", "z/"}));
}

TEST(SqliteSchema, FolderBackfillAddsAncestorsOnlyOnce) {
  RawDatabase db;
  init_db(db.connection);
  db.connection.execute("INSERT INTO prior_records (prior_id, project_id, path) VALUES ('a', 'p', 'x/y/')");
  // An empty path lies in no folder and must not produce a row with an empty path.
  db.connection.execute("INSERT INTO prior_records (prior_id, project_id, path) VALUES ('b', 'p', '')");
  // Ends the inserts' transaction, so that init_db starts with none pending.
  db.connection.commit();
  // The first pass adds the two folders; the second finds them present and must add nothing.
  init_db(db.connection);
  init_db(db.connection);
  std::vector<std::string> paths;
  for (const auto& row : db.connection.query_all("SELECT path FROM prior_folders ORDER BY path")) paths.push_back(row["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"x/", "x/y/"}));
}

TEST(SqliteSchema, FailedPassLeavesTheOldPriorsTablesInPlace) {
  RawDatabase db;
  db.connection.execute_script(
      "CREATE TABLE prior_records (prior_id TEXT, user_id TEXT, project_id TEXT, path TEXT);"
      "INSERT INTO prior_records VALUES ('p1', 'ann', 'proj', 'a/');"
      // A view in the folders table's place makes the folder backfill fail after the rebuild.
      "CREATE VIEW prior_folders AS SELECT 1 AS unrelated;");
  EXPECT_THROW(init_db(db.connection), SqliteError);
  // The failed pass has to roll back before it throws, or the connection would stay inside a
  // half-done upgrade.
  EXPECT_FALSE(db.connection.in_transaction());
  const auto found = columns(db.connection, "prior_records");
  // user_id is still there, so the rebuild that had already run was undone. SQLite's table changes
  // are transactional, which makes this possible.
  EXPECT_NE(std::find(found.begin(), found.end(), "user_id"), found.end());
  // Even tables unrelated to priors are absent, which shows that the whole pass is one
  // transaction.
  EXPECT_FALSE(db.connection.query_one("SELECT 1 FROM sqlite_master WHERE name = 'orgs'").has_value());
}

}  // namespace
}  // namespace tarnel::storage::sqlite

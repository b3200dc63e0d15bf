// Two processes write one database file at once, as the server, the inference
// sub-server and the command-line tool do. The child is this test binary again,
// running the disabled test below with the file named in its environment.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/runs.hpp"
#include "storage/sqlite_test_support.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tarnel::storage::sqlite {
namespace {

constexpr const char* kChildDatabaseVariable = "TARNEL_TEST_CHILD_DATABASE";
constexpr int kRunsPerProcess = 150;

// The prefix keeps the two processes' run ids apart, while the common project makes both update
// the same run_count. Each run is its own parent.
void write_runs(ConnectionPool& pool, const std::string& prefix) {
  for (int i = 0; i < kRunsPerProcess; ++i) {
    runs::NewRun run;
    run.run_id = prefix + std::to_string(i);
    run.parent_run_id = run.run_id;
    run.default_graph = R"({"nodes": [], "edges": []})";
    run.timestamp = "2024-05-01 10:00:00";
    run.env_json = "{}";
    run.project_id = std::string("shared-project");
    runs::add_run_query(pool, run);
  }
}

TEST(SqliteTwoProcesses, DISABLED_ChildWritesRuns) {
  const char* file = std::getenv(kChildDatabaseVariable);
  ASSERT_NE(file, nullptr) << "run only by SqliteTwoProcesses.BothWriteOneFileAtOnce";
  PoolOptions options;
  options.database_file = file;
  options.pool_size = 2;
  options.sqlite_vec_path = resolve_sqlite_vec_path();
  ConnectionPool pool(options);
  write_runs(pool, "child-");
}

TEST(SqliteTwoProcesses, BothWriteOneFileAtOnce) {
  testing::TempFolder folder;
  ConnectionPool pool(testing::test_pool_options(folder, 2));
  pool.execute("INSERT INTO projects (project_id, name) VALUES ('shared-project', 'Shared')");

  // Hold the write lock while the child starts: it must wait, not fail.
  PooledConnection holder = pool.get_conn();
  // This write opens a transaction that keeps the lock until the commit below.
  holder->execute("INSERT INTO projects (project_id, name) VALUES ('held', 'Held')");

  const std::string filter = "--gtest_filter=SqliteTwoProcesses.DISABLED_ChildWritesRuns";
  const std::string variable = std::string(kChildDatabaseVariable) + "=" + pool.options().database_file;
  std::vector<std::string> environment;
  // The entries are copied so the child inherits the full environment plus the database file.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(variable);
  std::vector<char*> envp;
  // Pointers are taken only after the last push_back, because growing the vector could move the
  // strings; the list must end in a null pointer.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // On Linux this link names the running binary, so the child is the same build.
  std::string program = "/proc/self/exe";
  std::string also_disabled = "--gtest_also_run_disabled_tests";
  std::string filter_argument = filter;
  char* argv[] = {program.data(), filter_argument.data(), also_disabled.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // Gives the child time to start and meet the held lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder->commit();
  holder.close();
  write_runs(pool, "parent-");

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A crash fails here; a failed assertion in the child shows as a nonzero exit code below.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // 2 * 150 = 300 rows, so no write was lost to a lock error.
  EXPECT_EQ((*pool.query_one("SELECT COUNT(*) AS n FROM runs"))["n"], 2 * kRunsPerProcess);
  // The count is kept by triggers in both processes; an overlapping read and update would leave it
  // below 300.
  EXPECT_EQ((*pool.query_one("SELECT run_count FROM projects WHERE project_id = 'shared-project'"))["run_count"],
            2 * kRunsPerProcess);
}

}  // namespace
}  // namespace tarnel::storage::sqlite

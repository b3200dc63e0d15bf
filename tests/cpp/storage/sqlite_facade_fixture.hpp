/*
 * Gives tests a DatabaseManager whose backend is always SQLite on a pool in a temporary folder.
 * The manager's callbacks use the fixture's own pool_, so rows written directly through the pool
 * and calls made through db_ meet in the same database.
 */
#pragma once
// A storage facade over the real SQLite backend on a test's own folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/database_manager.hpp"
#include "storage/sqlite/runs.hpp"
#include "storage/sqlite/sqlite_backend.hpp"
#include "storage/sqlite_test_support.hpp"

namespace tarnel::testing {

class SqliteFacadeTest : public ::testing::Test {
 protected:
  SqliteFacadeTest()
      : pool_(test_pool_options(folder_, 2)),
        db_(storage::BackendSelection{
            .configured_backend = [] { return std::string("sqlite"); },
            .build = [this](const std::string&) { return std::make_shared<storage::sqlite::SQLiteBackend>(pool_); },
            .reset_connections = [this](const std::string&) { pool_.reset_connection(); },
        }) {}

  // A top-level run of `project_id` ("" for none) at `timestamp`.
  void add_run(const std::string& run_id, const std::string& project_id,
               const std::string& timestamp = "2024-05-01 10:00:00") {
    storage::sqlite::runs::NewRun run;
    run.run_id = run_id;
    // A run that is its own parent is a top-level run.
    run.parent_run_id = run_id;
    run.name = run_id;
    run.default_graph = R"({"nodes": [], "edges": []})";
    run.timestamp = timestamp;
    run.env_json = "{}";
    if (!project_id.empty()) run.project_id = project_id;
    storage::sqlite::runs::add_run_query(pool_, run);
  }

  // Reads the first column of the first row, so the statement must return a row, as COUNT(*) does
  // even on an empty table.
  long long count(const std::string& sql, const storage::sqlite::Params& params = {}) {
    return (*pool_.query_one(sql, params)).begin()->get<long long>();
  }

  // Members are built in this order and destroyed in reverse: the pool needs the folder, and the
  // callbacks in db_ use the pool.
  TempFolder folder_;
  storage::sqlite::ConnectionPool pool_;
  storage::DatabaseManager db_;
};

}  // namespace tarnel::testing

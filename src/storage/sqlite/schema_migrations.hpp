#pragma once
// Data migrations of the schema pass. Each finds out by itself whether it has
// work to do; both run inside the pass's transaction.
#include <string>

#include "storage/sqlite/connection.hpp"

namespace tarnel::storage::sqlite {

bool table_exists(Connection& connection, const std::string& table);
bool table_has_column(Connection& connection, const std::string& table, const std::string& column);

// Earlier files scoped priors by user (a `user_id` column in prior_records and
// possibly in prior_folders and prior_embeddings). Rebuilds those tables in
// their current form: of several copies of one (prior_id, project_id) the most
// recently updated wins; folders keep their earliest creation time; embeddings
// of priors that no longer exist are dropped.
void rebuild_user_scoped_priors_tables(Connection& connection);

// Every prior's path and every stored folder implies a folder row for itself and
// each ancestor; inserts the missing ones (never deletes or changes a row).
void backfill_prior_folders(Connection& connection);

}  // namespace tarnel::storage::sqlite

#pragma once
// Creation and migration of the SQLite store: twenty tables, two triggers,
// twenty-five indexes and the fixed organisation row. No schema version: every
// object is created only when missing, columns added later are added only when
// missing, and the data migrations detect by themselves whether they have work
// to do, so running the pass on a current file changes nothing.
#include "storage/sqlite/connection.hpp"

namespace tarnel::storage::sqlite {

// The organisation id of local deployments: the default of `users.org_id` and
// `projects.org_id` and the id of the fixed organisation row.
inline constexpr const char* DEFAULT_LOCAL_ORG_ID = "local";
inline constexpr const char* DEFAULT_LOCAL_ORG_NAME = "Local Deployment";

// Runs the whole pass on `connection` and commits. The first three tables and the
// columns added to them take effect statement by statement; everything from the
// organisation row on is one transaction, so a failure part-way (rethrown as
// SqliteError) leaves the older tables as they were and the next pass finds the
// rest to do. Called by the pool on the first connection of a file.
void init_db(Connection& connection);

}  // namespace tarnel::storage::sqlite

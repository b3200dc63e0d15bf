#pragma once
// The conditions of the run table's filter map.
#include <string>

#include "common/json_text.hpp"
#include "storage/sqlite/run_sql.hpp"

namespace tarnel::storage::sqlite::runs {

// Adds one condition per present filter of `filters` (see query_runs_filtered).
// Throws std::invalid_argument naming the filter when a member has the wrong type.
void add_filter_conditions(run_sql::Conditions& where, const json::Value& filters);

// A run-table time bound as stored text: trimmed, every "T" made a blank, a date
// widened to " 00:00:00" (lower) or " 23:59:59" (upper), a minute to ":00" or ":59".
std::string normalize_timestamp_bound(const std::string& value, bool upper_bound);

}  // namespace tarnel::storage::sqlite::runs

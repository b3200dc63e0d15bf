#pragma once
// The CREATE statements of the store in their current form, by section of
// schema_tables.sql.inc (the one text the demo-database generator reads too).
#include <string>
#include <string_view>

namespace tarnel::storage::sqlite::schema_sql {

// The statements of one section ("users", "projects", "runs", "orgs",
// "project_members", "project_agents", "run_count_triggers",
// "metric_and_tag_tables", "llm_calls", "annotation_and_prior_link_tables",
// "prior_records", "prior_folders", "prior_embeddings", "indexes"), for
// Connection::execute_script. Throws std::logic_error for an unknown name.
const std::string& section(std::string_view name);

}  // namespace tarnel::storage::sqlite::schema_sql

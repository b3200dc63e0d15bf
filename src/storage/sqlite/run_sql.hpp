#pragma once
// SQL fragments over a run row aliased `r`, shared by the run list reads.
#include <optional>
#include <string>

#include "storage/sqlite/sql_value.hpp"

namespace tarnel::storage::sqlite::run_sql {

// The run list row's columns, in order.
inline constexpr const char* LIST_COLUMNS =
    "r.run_id, r.project_id, r.timestamp, r.runtime_seconds, r.active_runtime_seconds, r.name, "
    "r.code_version_json, r.custom_metrics, r.thumb_label, r.session_input, r.session_input_summary, "
    "r.session_output, r.session_output_summary";

// Final runtime when present, else the runtime so far.
inline constexpr const char* LATENCY = "COALESCE(r.runtime_seconds, r.active_runtime_seconds)";
// -1 without a label, 0 for thumb down, 1 for thumb up.
inline constexpr const char* LABEL_RANK =
    "(CASE WHEN r.thumb_label IS NULL THEN -1 WHEN r.thumb_label = 1 THEN 1 ELSE 0 END)";
// The short_commit_sha member of the code version; none when absent or unreadable.
inline constexpr const char* SHORT_COMMIT =
    "(CASE WHEN json_valid(r.code_version_json) THEN json_extract(r.code_version_json, '$.short_commit_sha') END)";
// Summaries without surrounding blanks; none when nothing is left.
inline constexpr const char* INPUT_SUMMARY_KEY = "NULLIF(TRIM(r.session_input_summary), '')";
inline constexpr const char* OUTPUT_SUMMARY_KEY = "NULLIF(TRIM(r.session_output_summary), '')";
// The run's tag names ordered by lower-cased name, then tag id, joined by ",".
inline constexpr const char* TAG_TEXT =
    "COALESCE((SELECT group_concat(tag_name, ',') FROM (SELECT t.name AS tag_name FROM run_tags AS rt "
    "JOIN project_tags AS t ON t.tag_id = rt.tag_id WHERE rt.run_id = r.run_id "
    "ORDER BY lower(t.name), t.tag_id)), '')";

// Conditions shared by lists and counts, appended as " AND ..." with their values.
struct Conditions {
  std::string sql;  // "" or " AND ..." clauses
  Params params;

  void add(const std::string& clause) { sql += " AND " + clause; }
  // The run belongs to the project / user when a non-empty id is given.
  void project(const std::optional<std::string>& project_id);
  void user(const std::optional<std::string>& user_id);
};

bool given(const std::optional<std::string>& id);

}  // namespace tarnel::storage::sqlite::run_sql

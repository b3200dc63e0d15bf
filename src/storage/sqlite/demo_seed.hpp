#pragma once
// First-run demo database: when the SQLite file does not exist yet, a packaged
// demo database is copied into its place, rewritten so that it belongs to the
// local user and points at a demo project folder in the user's home directory.
// An existing database is never touched.
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace tarnel::storage::sqlite {

// Packaged demo database among the server's assets.
inline constexpr const char* DEFAULT_SEED_DB_RESOURCE = "default_runs.sqlite";
// Placeholder that the packaged database holds wherever a stored text names the
// demo project's folder.
inline constexpr const char* DEFAULT_SEED_PROJECT_LOCATION = "__TARNEL_DEFAULT_PROJECT_ROOT__";
inline constexpr const char* LOCAL_DEPLOYMENT_USER_ID = "__local_deployment__";
inline constexpr const char* LOCAL_DEPLOYMENT_NAME = "Local Deployment";
inline constexpr const char* DEFAULT_SEED_USER_ID = LOCAL_DEPLOYMENT_USER_ID;
inline constexpr const char* DEFAULT_SEED_PROJECT_ID = "648c3fe7-dd42-4c3f-a01e-2e5da068e0b0";
inline constexpr const char* DEFAULT_SEED_PROJECT_DIR_NAME = "tarnel-demo";

// Text columns in which the placeholder is replaced, by table, in order. The
// JSON flag marks columns that hold JSON text: there the demo root is written
// JSON-escaped (ASCII-only, as the recording client writes its payloads), so a
// root with a backslash, a quote or non-ASCII letters keeps the JSON valid.
struct TextLocationColumn {
  std::string_view table;
  std::string_view column;
  bool holds_json;
};
inline constexpr std::array<TextLocationColumn, 17> TEXT_LOCATION_COLUMNS = {{
    {"user_project_locations", "project_location", false},
    {"runs", "cwd", false},
    {"runs", "command", false},
    {"runs", "environment", true},
    {"runs", "log", false},  // the demo agent's output names its folder too
    {"llm_calls", "input_json", true},
    {"llm_calls", "output_json", true},
    {"llm_calls", "retrieval_input", true},
    {"llm_calls", "stack_trace", false},
    {"annotations", "features_json", true},
    {"annotations", "annotation_agent_decision_json", true},
    {"annotations", "annotation_agent_history_json", true},
    {"annotations", "trace_summary", false},
    {"prior_retrievals", "retrieved_priors_json", true},
    {"prior_retrievals", "applied_priors_json", true},
    {"prior_retrievals", "rendered_priors_block", false},
    {"prior_retrievals", "injection_anchor_json", true},
}};

// Where the demo copy comes from and where its project folder points.
struct DemoSeedSource {
  std::string packaged_database;  // absolute path of the packaged demo database
  std::string demo_project_root;  // absolute path written in place of the placeholder
};

// The source for this process: the packaged asset and `default_demo_project_root()`.
DemoSeedSource default_demo_seed_source();

// The absolute path of "tarnel-demo" in the user's home directory.
std::string default_demo_project_root();

// Puts the demo database in place when `database_file` is missing; true when it
// copied. Does nothing (false) when TARNEL_DISABLE_DEFAULT_DB_SEED is "1", or
// else _TARNEL_TESTING is "1", or the file exists. The copy is rewritten while it
// is still a temporary file beside the database and then published with a
// no-replace link, so an existing database is never replaced and a half-written
// one never appears. No temporary file remains, whatever happens.
// Throws std::runtime_error "Packaged SQLite seed DB not found: {path}" when the
// packaged file is missing; SqliteError or std::filesystem::filesystem_error when
// the copy or rewrite fails (then no database file is left behind).
// Not safe to call from two threads at once for the same file (the pool holds
// its seed lock around it); safe against other processes.
bool ensure_default_sqlite_seed(const std::string& database_file, const DemoSeedSource& source);

}  // namespace tarnel::storage::sqlite

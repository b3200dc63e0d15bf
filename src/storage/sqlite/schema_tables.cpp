#include "storage/sqlite/schema_tables.hpp"

#include "common/model_settings_columns.hpp"

namespace tarnel::storage::sqlite::schema_sql {

std::string create_users() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS users (\n"
      "  user_id TEXT PRIMARY KEY,\n"
      "  org_id TEXT NOT NULL DEFAULT 'local',\n"
      "  full_name TEXT NOT NULL,\n"
      "  email TEXT NOT NULL,\n";
  for (const auto& column : model_settings::USER_LLM_DB_COLUMNS()) sql += "  " + column + " TEXT,\n";
  sql += "  replay_api_keys_json TEXT,\n";
  for (const auto& column : model_settings::USER_LLM_VERIFIED_DB_COLUMNS()) {
    sql += "  " + column + " INTEGER NOT NULL DEFAULT 0 CHECK (" + column + " IN (0, 1)),\n";
  }
  sql += "  created_at TIMESTAMP DEFAULT (datetime('now'))\n)";
  return sql;
}

const char* const CREATE_PROJECTS = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  project_id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL DEFAULT 'local',
  name TEXT NOT NULL,
  description TEXT,
  priors_latency_tier TEXT NOT NULL DEFAULT 'MEDIUM' CHECK (priors_latency_tier IN ('LOW', 'MEDIUM')),
  prior_injection_disabled INTEGER NOT NULL DEFAULT 0 CHECK (prior_injection_disabled IN (0, 1)),
  created_at TIMESTAMP DEFAULT (datetime('now')),
  last_run_at TIMESTAMP,
  run_count INTEGER NOT NULL DEFAULT 0
))sql";

const char* const CREATE_RUNS = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  run_id TEXT PRIMARY KEY,
  parent_run_id TEXT REFERENCES runs (run_id),
  project_id TEXT REFERENCES projects (project_id),
  user_id TEXT REFERENCES users (user_id),
  agent_id TEXT,
  graph_topology TEXT,
  timestamp TIMESTAMP DEFAULT (datetime('now')),
  runtime_seconds REAL,
  active_runtime_seconds REAL,
  cwd TEXT,
  command TEXT,
  environment TEXT,
  code_version_json TEXT,
  name TEXT,
  success TEXT CHECK (success IN ('', 'Satisfactory', 'Failed')),
  custom_metrics TEXT NOT NULL DEFAULT '{}',
  thumb_label INTEGER CHECK (thumb_label IN (0, 1)),
  notes TEXT,
  log TEXT,
  session_input TEXT,
  session_input_summary TEXT,
  session_output TEXT,
  session_output_summary TEXT,
  trace_chat_history TEXT NOT NULL DEFAULT '[]',
  UNIQUE (parent_run_id, name)
))sql";

const char* const CREATE_ORGS = R"sql(
CREATE TABLE IF NOT EXISTS orgs (
  org_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TIMESTAMP DEFAULT (datetime('now'))
))sql";

const char* const CREATE_PROJECT_MEMBERS = R"sql(
CREATE TABLE IF NOT EXISTS project_members (
  project_id TEXT NOT NULL REFERENCES projects (project_id),
  user_id TEXT NOT NULL REFERENCES users (user_id),
  role TEXT NOT NULL CHECK (role IN ('admin', 'editor', 'viewer')),
  created_at TIMESTAMP DEFAULT (datetime('now')),
  updated_at TIMESTAMP DEFAULT (datetime('now')),
  PRIMARY KEY (project_id, user_id)
))sql";

const char* const CREATE_PROJECT_AGENTS = R"sql(
CREATE TABLE IF NOT EXISTS project_agents (
  agent_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects (project_id),
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_by_user_id TEXT REFERENCES users (user_id),
  created_at TIMESTAMP DEFAULT (datetime('now')),
  last_used_at TIMESTAMP,
  revoked_at TIMESTAMP
))sql";

// With recursive_triggers on (every pooled connection), a run row removed by a
// replacing INSERT fires the delete trigger too, so run_count stays the number
// of the project's run rows.
const char* const CREATE_RUN_COUNT_TRIGGERS = R"sql(
CREATE TRIGGER IF NOT EXISTS runs_count_insert AFTER INSERT ON runs
WHEN NEW.project_id IS NOT NULL
BEGIN
  UPDATE projects SET run_count = run_count + 1 WHERE project_id = NEW.project_id;
END;
CREATE TRIGGER IF NOT EXISTS runs_count_delete AFTER DELETE ON runs
WHEN OLD.project_id IS NOT NULL
BEGIN
  UPDATE projects SET run_count = run_count - 1 WHERE project_id = OLD.project_id;
END;
)sql";

const char* const CREATE_METRIC_AND_TAG_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS project_metric_kinds (
  project_id TEXT NOT NULL REFERENCES projects (project_id),
  metric_key TEXT NOT NULL,
  metric_kind TEXT NOT NULL CHECK (metric_kind IN ('bool', 'int', 'float')),
  PRIMARY KEY (project_id, metric_key)
);
CREATE TABLE IF NOT EXISTS run_metric_values (
  run_id TEXT NOT NULL REFERENCES runs (run_id),
  project_id TEXT REFERENCES projects (project_id),
  metric_key TEXT NOT NULL,
  metric_kind TEXT NOT NULL CHECK (metric_kind IN ('bool', 'int', 'float')),
  bool_value INTEGER CHECK (bool_value IN (0, 1)),
  int_value INTEGER,
  float_value REAL,
  PRIMARY KEY (run_id, metric_key)
);
CREATE TABLE IF NOT EXISTS project_tags (
  tag_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects (project_id),
  name TEXT NOT NULL COLLATE NOCASE,
  color TEXT NOT NULL,
  created_at TIMESTAMP DEFAULT (datetime('now')),
  UNIQUE (project_id, name)
);
CREATE TABLE IF NOT EXISTS run_tags (
  run_id TEXT NOT NULL REFERENCES runs (run_id),
  tag_id TEXT NOT NULL REFERENCES project_tags (tag_id),
  PRIMARY KEY (run_id, tag_id)
);
)sql";

const char* const CREATE_LLM_CALLS = R"sql(
CREATE TABLE IF NOT EXISTS llm_calls (
  run_id TEXT REFERENCES runs (run_id),
  node_uuid TEXT,
  input_json TEXT,
  input_size INTEGER,
  output_json TEXT,
  output_size INTEGER,
  label TEXT,
  api_type TEXT,
  node_kind TEXT CHECK (node_kind IN ('llm', 'mcp', 'tool')),
  prompt_suffix_json TEXT NOT NULL DEFAULT '[]',
  retrieval_input TEXT,
  retrieval_input_embedding BLOB,
  output_embedding BLOB,
  embedding_model_id TEXT,
  embedding_source_version TEXT,
  stack_trace TEXT,
  status TEXT NOT NULL DEFAULT 'success' CHECK (status IN ('in_flight', 'success', 'error')),
  annotation_focus INTEGER NOT NULL DEFAULT 0 CHECK (annotation_focus IN (0, 1)),
  latency_seconds REAL,
  error TEXT,
  input_tokens INTEGER,
  output_tokens INTEGER,
  timestamp TIMESTAMP DEFAULT (datetime('now')),
  llm_verdict TEXT CHECK (llm_verdict IN ('correct', 'incorrect', 'uncertain')),
  overwritten_input TEXT,
  overwritten_output TEXT,
  model_provider TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (run_id, node_uuid)
))sql";

const char* const CREATE_ANNOTATION_AND_PRIOR_LINK_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS annotations (
  run_id TEXT PRIMARY KEY REFERENCES runs (run_id),
  groundtruth TEXT,
  annotated INTEGER NOT NULL DEFAULT 0 CHECK (annotated IN (0, 1)),
  algorithm_version TEXT,
  features_json TEXT,
  annotation_agent_decision_json TEXT,
  annotation_agent_history_json TEXT,
  annotation_agent_status TEXT,
  trace_summary TEXT,
  danger_score REAL,
  novelty_score REAL,
  interest_score REAL,
  numeric_candidate_count INTEGER,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE TABLE IF NOT EXISTS annotation_run_chunks (
  run_id TEXT NOT NULL REFERENCES runs (run_id),
  field TEXT NOT NULL CHECK (field IN ('input', 'output')),
  source_version TEXT NOT NULL,
  chunk_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (run_id, field, source_version, chunk_hash)
);
CREATE TABLE IF NOT EXISTS annotation_project_state (
  project_id TEXT PRIMARY KEY REFERENCES projects (project_id),
  thresholds_json TEXT NOT NULL DEFAULT '{}',
  annotated_run_count INTEGER NOT NULL DEFAULT 0,
  failed_run_count INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_project_locations (
  user_id TEXT NOT NULL REFERENCES users (user_id),
  project_id TEXT NOT NULL REFERENCES projects (project_id),
  project_location TEXT NOT NULL,
  UNIQUE (user_id, project_location)
);
CREATE TABLE IF NOT EXISTS prior_retrievals (
  retrieval_id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs (run_id),
  node_uuid TEXT NOT NULL,
  inherited_prior_ids_json TEXT NOT NULL DEFAULT '[]',
  retrieved_priors_json TEXT NOT NULL DEFAULT '[]',
  applied_priors_json TEXT NOT NULL DEFAULT '[]',
  rendered_priors_block TEXT NOT NULL DEFAULT '',
  injection_anchor_json TEXT,
  model TEXT,
  latency_tier TEXT NOT NULL DEFAULT 'MEDIUM' CHECK (latency_tier IN ('LOW', 'MEDIUM')),
  retrieval_latency_ms INTEGER,
  retrieval_status TEXT NOT NULL DEFAULT 'pending' CHECK (retrieval_status IN ('pending', 'complete', 'failed')),
  warning_message TEXT,
  error_message TEXT,
  created_at TIMESTAMP DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS priors_applied (
  prior_id TEXT NOT NULL,
  run_id TEXT NOT NULL REFERENCES runs (run_id),
  node_uuid TEXT NOT NULL,
  applied_at TIMESTAMP DEFAULT (datetime('now')),
  PRIMARY KEY (prior_id, run_id, node_uuid)
);
)sql";

const char* const CREATE_PRIOR_RECORDS = R"sql(
CREATE TABLE IF NOT EXISTS prior_records (
  prior_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  prior_status TEXT NOT NULL DEFAULT 'active' CHECK (prior_status IN ('draft', 'active')),
  run_id TEXT,
  when_to_use TEXT NOT NULL DEFAULT '',
  aliases_json TEXT NOT NULL DEFAULT '[]',
  keywords_json TEXT NOT NULL DEFAULT '[]',
  validation_metadata_json TEXT,
  created_at TIMESTAMP DEFAULT (datetime('now')),
  updated_at TIMESTAMP DEFAULT (datetime('now')),
  PRIMARY KEY (prior_id, project_id)
))sql";

const char* const CREATE_PRIOR_FOLDERS = R"sql(
CREATE TABLE IF NOT EXISTS prior_folders (
  project_id TEXT NOT NULL,
  path TEXT NOT NULL,
  created_at TIMESTAMP DEFAULT (datetime('now')),
  PRIMARY KEY (project_id, path)
))sql";

const char* const CREATE_PRIOR_EMBEDDINGS = R"sql(
CREATE TABLE IF NOT EXISTS prior_embeddings (
  prior_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  embedding_cache_key TEXT NOT NULL,
  embedding_source_hash TEXT NOT NULL,
  embedding BLOB NOT NULL,
  updated_at TIMESTAMP DEFAULT (datetime('now')),
  PRIMARY KEY (prior_id, project_id),
  FOREIGN KEY (prior_id, project_id) REFERENCES prior_records (prior_id, project_id) ON DELETE CASCADE
))sql";

const char* const CREATE_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS annotations_annotated_idx ON annotations (annotated, run_id);
CREATE INDEX IF NOT EXISTS annotation_run_chunks_lookup_idx ON annotation_run_chunks (field, source_version, chunk_hash);
CREATE INDEX IF NOT EXISTS annotation_run_chunks_run_idx ON annotation_run_chunks (run_id, field, source_version);
CREATE INDEX IF NOT EXISTS runs_timestamp_idx ON runs (timestamp DESC);
CREATE INDEX IF NOT EXISTS runs_project_idx ON runs (project_id, timestamp DESC);
CREATE INDEX IF NOT EXISTS users_org_idx ON users (org_id);
CREATE INDEX IF NOT EXISTS projects_org_idx ON projects (org_id);
CREATE INDEX IF NOT EXISTS project_members_user_idx ON project_members (user_id);
CREATE INDEX IF NOT EXISTS project_members_project_idx ON project_members (project_id);
CREATE INDEX IF NOT EXISTS project_agents_project_idx ON project_agents (project_id);
CREATE INDEX IF NOT EXISTS project_agents_token_hash_idx ON project_agents (token_hash);
CREATE INDEX IF NOT EXISTS project_tags_project_idx ON project_tags (project_id, name);
CREATE INDEX IF NOT EXISTS run_tags_run_idx ON run_tags (run_id);
CREATE INDEX IF NOT EXISTS run_tags_tag_idx ON run_tags (tag_id);
CREATE INDEX IF NOT EXISTS run_metric_values_run_idx ON run_metric_values (run_id);
CREATE INDEX IF NOT EXISTS run_metric_values_project_key_kind_idx ON run_metric_values (project_id, metric_key, metric_kind);
CREATE INDEX IF NOT EXISTS run_metric_values_bool_idx ON run_metric_values (project_id, metric_key, bool_value, run_id) WHERE metric_kind = 'bool';
CREATE INDEX IF NOT EXISTS run_metric_values_int_idx ON run_metric_values (project_id, metric_key, int_value, run_id) WHERE metric_kind = 'int';
CREATE INDEX IF NOT EXISTS run_metric_values_float_idx ON run_metric_values (project_id, metric_key, float_value, run_id) WHERE metric_kind = 'float';
CREATE INDEX IF NOT EXISTS prior_retrievals_run_idx ON prior_retrievals (run_id);
CREATE INDEX IF NOT EXISTS prior_retrievals_run_node_idx ON prior_retrievals (run_id, node_uuid);
CREATE UNIQUE INDEX IF NOT EXISTS prior_retrievals_run_node_uidx ON prior_retrievals (run_id, node_uuid);
CREATE INDEX IF NOT EXISTS priors_applied_prior_idx ON priors_applied (prior_id);
CREATE INDEX IF NOT EXISTS prior_records_project_path_idx ON prior_records (project_id, path);
CREATE INDEX IF NOT EXISTS prior_embeddings_project_model_idx ON prior_embeddings (project_id, embedding_cache_key);
)sql";

}  // namespace tarnel::storage::sqlite::schema_sql

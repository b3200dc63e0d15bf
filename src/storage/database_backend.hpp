#pragma once
// The contract between the storage facade and the storage engines.
//
// Every backend (SQLite, PostgreSQL, MongoDB, Foundry) implements all operations
// of DatabaseBackend; a backend class that misses one does not compile (each
// backend asserts "<Name> does not satisfy DatabaseBackend protocol").
//
// Conventions every backend keeps:
// - Operation names end in `_query`, except `query_runs_filtered`.
// - Identifiers travel as text; rows as described in storage/rows.hpp.
// - JSON values travel as text: the facade serialises them (sorted keys where its
//   operations say so) and a backend stores and returns that text unchanged.
//   `save_prior_record_query` and the replay-key write take structured values.
// - Times travel as text in the forms the operations give.
// - An operation that finds nothing returns std::nullopt or an empty list; it
//   never raises ResourceNotFoundError (that is the facade's decision).
// - Each operation stands alone: it commits its own writes, and no transaction
//   spans two operations.
// - Failures of the engine (a locked file, a refused constraint, a lost server)
//   propagate as exceptions; nothing is swallowed.
//
// Thread safety: every backend may be called from any number of threads at
// once. A backend object is shared (std::shared_ptr) between the facade's slot
// and the calls running on it; it stays alive until the last call returns.
//
// Optional families, offered by some backends only, are separate interfaces
// found with dynamic_cast at the moment of the call: AccessOperations (SQLite
// and Foundry), ConnectionCloser (Foundry) and AnnotationHiding (none yet).
#include <cstdint>
#include <optional>
#include <string>

#include "storage/rows.hpp"

namespace tarnel::storage {

class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;

  // ---- Users ----
  virtual void upsert_user_query(const std::string& user_id, const std::string& full_name,
                                 const std::string& email) = 0;
  virtual std::optional<Row> get_user_query(const std::string& user_id) = 0;
  virtual std::optional<Row> get_user_by_email_query(const std::string& email) = 0;
  // `llm_settings`: object from model-settings column name to value.
  virtual void update_user_llm_settings_query(const std::string& user_id, const json::Value& llm_settings) = 0;
  // Object from vendor to key, in stored order.
  virtual json::Value get_replay_api_keys_query(const std::string& user_id) = 0;
  virtual void update_replay_api_key_query(const std::string& user_id, const std::string& vendor,
                                           const OptText& api_key) = 0;
  virtual void update_user_llm_tier_verification_query(const std::string& user_id,
                                                       const std::map<std::string, bool>& verified_by_tier) = 0;

  // ---- Projects, locations, tags and metric kinds ----
  virtual void upsert_project_query(const std::string& project_id, const std::string& name,
                                    const OptText& description, const OptText& priors_latency_tier,
                                    std::optional<bool> prior_injection_disabled) = 0;
  virtual std::optional<Row> get_project_query(const std::string& project_id) = 0;
  virtual Rows get_all_projects_query(const OptText& user_id) = 0;
  virtual void update_project_last_run_at_query(const std::string& project_id) = 0;
  virtual Rows get_all_project_location_rows_query(const std::optional<TextList>& project_ids) = 0;
  virtual CountsById get_all_project_user_counts_query(const std::optional<TextList>& project_ids) = 0;
  virtual void delete_project_query(const std::string& project_id) = 0;
  virtual void upsert_project_location_query(const std::string& user_id, const std::string& project_id,
                                             const std::string& project_location) = 0;
  virtual Rows get_project_at_location_query(const std::string& user_id, const std::string& project_location) = 0;
  virtual Rows get_all_project_locations_query(const std::string& project_id) = 0;
  virtual void delete_project_location_query(const std::string& user_id, const std::string& project_id,
                                             const std::string& project_location) = 0;
  virtual Rows get_project_tags_query(const std::string& project_id) = 0;
  virtual std::optional<Row> get_project_tag_query(const std::string& tag_id) = 0;
  virtual std::optional<Row> get_project_tag_by_name_query(const std::string& project_id,
                                                           const std::string& name) = 0;
  virtual Rows get_project_tags_by_ids_query(const std::string& project_id, const TextList& tag_ids) = 0;
  // Throws BadRequestError(kTagNameTaken) when the project has the name already.
  virtual void insert_project_tag_query(const std::string& tag_id, const std::string& project_id,
                                        const std::string& name, const std::string& color) = 0;
  virtual void delete_project_tag_query(const std::string& project_id, const std::string& tag_id) = 0;
  virtual Rows get_tags_for_runs_query(const TextList& run_ids) = 0;
  virtual void replace_run_tags_query(const std::string& run_id, const TextList& tag_ids) = 0;
  virtual Rows get_project_metric_kinds_query(const std::string& project_id) = 0;
  virtual Rows get_project_custom_metric_columns_query(const std::string& project_id) = 0;

  // ---- Runs: creation, updates and single-run context ----
  virtual void add_run_query(const std::string& run_id, const std::string& parent_run_id, const OptText& name,
                             const std::string& default_graph, const OptText& timestamp, const OptText& cwd,
                             const OptText& command, const std::string& env_json, const std::string& default_note,
                             const std::string& default_log, const OptText& project_id, const OptText& user_id,
                             const OptText& code_version_json) = 0;
  virtual void update_run_graph_topology_query(const std::string& graph_json, const std::string& run_id) = 0;
  virtual void update_run_active_runtime_seconds_query(std::optional<double> active_runtime_seconds,
                                                       const std::string& run_id) = 0;
  // Stores the final runtime only while none is stored; clears the active runtime
  // (none: only clears the active runtime).
  virtual void finalize_run_runtime_query(std::optional<double> runtime_seconds, const std::string& run_id) = 0;
  // Sparse update: `fields` is an object of the keys that
  // dispatch_run_fields_to_per_field knows; other keys are ignored.
  virtual void update_run_fields_query(const json::Value& fields, const std::string& run_id) = 0;
  virtual void update_run_name_query(const OptText& name, const std::string& run_id) = 0;
  virtual void update_run_notes_query(const OptText& notes, const std::string& run_id) = 0;
  virtual void set_run_log_query(const OptText& log_text, const std::string& run_id) = 0;
  // Set the input (output) and clear its summary.
  virtual void update_run_session_input_query(const OptText& session_input, const std::string& run_id) = 0;
  virtual void update_run_session_output_query(const OptText& session_output, const std::string& run_id) = 0;
  // Store the summary only while the current input (output) equals the source;
  // true when a row changed.
  virtual bool update_run_session_input_summary_if_current_query(const std::string& summary,
                                                                 const std::string& run_id,
                                                                 const std::string& source_session_input) = 0;
  virtual bool update_run_session_output_summary_if_current_query(const std::string& summary,
                                                                  const std::string& run_id,
                                                                  const std::string& source_session_output) = 0;
  virtual std::optional<Row> get_run_trace_chat_history_query(const std::string& run_id) = 0;
  virtual std::optional<Row> get_run_scope_query(const std::string& run_id) = 0;
  virtual std::optional<Row> get_run_parent_query(const std::string& run_id) = 0;
  virtual RowsById get_run_scopes_query(const TextList& run_ids) = 0;
  virtual void update_run_trace_chat_history_query(const std::string& trace_chat_history,
                                                   const std::string& run_id) = 0;
  // One transaction: the metric map text, the typed values and the project's kinds.
  virtual void persist_run_metrics_query(const std::string& run_id, const std::string& custom_metrics_json,
                                         const std::vector<RunMetricValueRow>& metric_rows,
                                         const std::vector<ProjectMetricKindRow>& project_metric_kind_rows) = 0;
  virtual void update_run_thumb_label_query(std::optional<bool> thumb_label, const std::string& run_id) = 0;
  virtual std::optional<Row> get_run_tag_context_query(const std::string& run_id) = 0;

  // ---- Runs: lists, counts, details and deletion ----
  virtual Rows get_runs_timeseries_query(const std::string& project_id, const std::string& time_from,
                                         const std::string& time_to, std::int64_t bucket_seconds,
                                         const OptText& user_id) = 0;
  virtual Rows get_duration_timeseries_query(const std::string& project_id, const std::string& time_from,
                                             const std::string& time_to, std::int64_t bucket_seconds,
                                             const OptText& user_id) = 0;
  virtual Rows get_finished_runs_query(const OptText& project_id, const OptText& user_id) = 0;
  virtual Rows get_runs_excluding_ids_query(const TextList& run_ids, std::optional<std::int64_t> limit,
                                            std::int64_t offset, const OptText& project_id,
                                            const OptText& user_id) = 0;
  virtual CountsById get_all_project_run_counts_query(const std::optional<TextList>& project_ids,
                                                      const OptText& user_id) = 0;
  virtual std::int64_t get_run_count_excluding_ids_query(const TextList& run_ids, const OptText& project_id,
                                                         const OptText& user_id) = 0;
  // `filters`: the ten-key object the facade builds; total -1 when `skip_count`.
  virtual FilteredRuns query_runs_filtered(const OptText& project_id, const TextList& exclude_ids,
                                           const json::Value& filters, const std::string& sort_col,
                                           const std::string& sort_dir, std::int64_t limit, std::int64_t offset,
                                           const OptText& user_id, bool skip_count) = 0;
  virtual Rows get_distinct_code_versions_query(const OptText& project_id, const OptText& user_id) = 0;
  virtual std::optional<Row> get_run_detail_query(const std::string& run_id) = 0;
  virtual std::optional<Row> get_run_graph_topology_query(const std::string& run_id) = 0;
  virtual void delete_all_runs_query() = 0;
  // May only mark the runs (deferred deletion); returns the number of ids handled.
  virtual std::int64_t delete_runs_by_ids_query(const TextList& run_ids, const OptText& user_id) = 0;
  virtual TextList get_run_ids_pending_purge_query(std::optional<std::int64_t> limit) = 0;
  virtual std::int64_t purge_runs_by_ids_query(const TextList& run_ids, const OptText& user_id) = 0;
  virtual Rows find_run_ids_by_prefix_query(const std::string& run_id_prefix) = 0;
  virtual std::optional<Row> get_run_metadata_query(const std::string& run_id) = 0;

  // ---- LLM calls ----
  // Deletes every prior-retrieval row, then every call row.
  virtual void delete_all_llm_calls_query() = 0;
  // All rows in one transaction; each row upserted whole except its first `timestamp`.
  virtual void upsert_llm_call_snapshots_query(const Rows& rows) = 0;
  virtual Rows find_node_uuids_by_prefix_query(const std::string& run_id, const std::string& node_uuid_prefix) = 0;
  virtual Rows get_llm_calls_for_run_query(const std::string& run_id) = 0;
  virtual Rows get_llm_call_metadata_for_run_query(const std::string& run_id) = 0;
  virtual std::optional<Row> get_llm_call_full_query(const std::string& run_id, const std::string& node_uuid) = 0;
  virtual void set_overwritten_llm_call_query(const std::string& run_id, const std::string& node_uuid,
                                              const OptText& overwritten_input,
                                              const OptText& overwritten_output) = 0;
  virtual void clear_overwritten_llm_call_query(const std::string& run_id, const std::string& node_uuid) = 0;
  virtual void update_llm_call_embeddings_query(const std::string& run_id, const std::string& node_uuid,
                                                const std::optional<Bytes>& retrieval_input_embedding,
                                                const std::optional<Bytes>& output_embedding,
                                                const OptText& embedding_model_id,
                                                const OptText& embedding_source_version, bool sync_vector_rows) = 0;
  virtual void set_annotation_focus_for_run_query(const std::string& run_id,
                                                  const TextList& focused_node_uuids) = 0;
  virtual Rows get_tokens_timeseries_query(const std::string& project_id, const std::string& time_from,
                                           const std::string& time_to, std::int64_t bucket_seconds,
                                           const OptText& user_id) = 0;

  // ---- Annotations ----
  virtual void upsert_annotation_query(const std::string& run_id, const OptText& groundtruth, bool annotated,
                                       const OptText& trace_summary, const std::string& created_at,
                                       const std::string& updated_at) = 0;
  virtual std::optional<Row> get_annotation_query(const std::string& run_id) = 0;
  virtual void update_annotation_trace_summary_query(const std::string& run_id, const std::string& trace_summary,
                                                     const std::string& updated_at) = 0;
  virtual void delete_annotation_query(const std::string& run_id) = 0;
  virtual void delete_queued_annotation_query(const std::string& run_id) = 0;
  virtual void delete_annotation_queue_items_query(const TextList& run_ids) = 0;
  virtual void upsert_annotation_agent_decision_query(const std::string& run_id,
                                                      const std::string& annotation_agent_decision_json,
                                                      const OptText& annotation_agent_history_json,
                                                      const std::string& created_at,
                                                      const std::string& updated_at) = 0;
  virtual void upsert_annotation_agent_status_query(const std::string& run_id,
                                                    const std::string& annotation_agent_status,
                                                    const std::string& created_at, const std::string& updated_at) = 0;
  virtual void clear_annotation_agent_status_query(const std::string& run_id, const std::string& updated_at) = 0;
  virtual Rows get_project_annotation_rows_query(const std::string& project_id, const std::string& status,
                                                 std::int64_t limit, std::int64_t offset,
                                                 const std::string& sort_key, const std::string& sort_dir) = 0;
  virtual std::int64_t count_project_annotation_rows_query(const std::string& project_id,
                                                           const std::string& status) = 0;
  virtual Rows get_annotated_run_ids_query(const OptText& project_id) = 0;
  virtual std::int64_t count_annotated_runs_query(const OptText& exclude_run_id) = 0;
  virtual Rows get_annotation_chunk_run_counts_query(const TextList& chunk_hashes, const std::string& field,
                                                     const std::string& source_version,
                                                     const OptText& exclude_run_id) = 0;
  virtual Rows get_llm_call_chunk_source_rows_query(const std::string& run_id) = 0;
  virtual Rows get_embedded_llm_nodes_for_run_query(const std::string& run_id) = 0;
  virtual std::int64_t count_annotated_runs_for_project_query(const std::string& project_id) = 0;
  virtual Rows get_annotated_llm_call_embedding_source_rows_query(const std::string& project_id) = 0;
  virtual Rows get_annotated_embedding_node_rows_query(const std::string& project_id,
                                                       const std::optional<TextList>& run_ids) = 0;
  virtual void replace_annotation_run_chunks_query(const std::string& run_id, const std::string& source_version,
                                                   const Rows& rows) = 0;
  virtual Rows get_labeled_annotated_run_rows_query(const std::string& project_id) = 0;
  virtual void upsert_annotation_features_query(const std::string& run_id, const std::string& algorithm_version,
                                                const std::string& features_json, double danger_score,
                                                double novelty_score, double interest_score,
                                                std::int64_t numeric_candidate_count, const std::string& created_at,
                                                const std::string& updated_at) = 0;
  virtual void clear_annotation_features_for_project_query(const std::string& project_id) = 0;
  virtual void upsert_annotation_project_thresholds_query(const std::string& project_id,
                                                          const std::string& thresholds_json,
                                                          std::int64_t annotated_run_count,
                                                          std::int64_t failed_run_count,
                                                          const std::string& updated_at) = 0;
  virtual void upsert_annotation_project_classifier_state_query(const std::string& project_id,
                                                                std::int64_t annotated_run_count,
                                                                std::int64_t failed_run_count,
                                                                const std::string& updated_at) = 0;
  virtual std::optional<Row> get_annotation_project_state_query(const std::string& project_id) = 0;

  // ---- Prior retrievals and applied priors ----
  virtual std::optional<Row> get_prior_retrieval_query(const std::string& run_id, const std::string& node_uuid) = 0;
  virtual Rows get_prior_retrievals_for_run_query(const std::string& run_id) = 0;
  virtual void add_prior_retrieval_query(const std::string& retrieval_id, const std::string& run_id,
                                         const std::string& node_uuid, const std::string& inherited_prior_ids_json,
                                         const std::string& retrieved_priors_json,
                                         const std::string& applied_priors_json,
                                         const std::string& rendered_priors_block,
                                         const OptText& injection_anchor_json, const OptText& model,
                                         const std::string& latency_tier,
                                         std::optional<std::int64_t> retrieval_latency_ms,
                                         const std::string& retrieval_status, const OptText& warning_message,
                                         const OptText& error_message) = 0;
  virtual void add_prior_retrievals_query(const Rows& rows) = 0;
  virtual Rows get_priors_applied_for_run_query(const std::string& run_id) = 0;
  // The prior's links; with a project id only those of that project's runs
  // (prior ids are unique within a project only).
  virtual Rows get_priors_applied_query(const std::string& prior_id, const OptText& project_id) = 0;
  virtual void add_priors_applied_query(const TextList& prior_ids, const std::string& run_id,
                                        const std::string& node_uuid, const OptText& project_id) = 0;

  // ---- Prior records ----
  // `record`: the prior record's backend map (structured; the backend serialises it).
  virtual void save_prior_record_query(const json::Value& record) = 0;
  virtual std::optional<Row> load_prior_record_query(const std::string& prior_id, const std::string& project_id) = 0;
  virtual Rows find_prior_records_query(const std::string& project_id, const std::string& path, bool recursive) = 0;
  virtual bool remove_prior_record_query(const std::string& prior_id, const std::string& project_id) = 0;
  virtual std::int64_t remove_prior_records_at_path_query(const std::string& project_id,
                                                          const std::string& path) = 0;
  virtual std::int64_t relocate_prior_records_query(const std::string& project_id, const std::string& old_path,
                                                    const std::string& new_path) = 0;

  // ---- Prior embeddings ----
  virtual Rows get_prior_embedding_meta_query(const std::string& project_id) = 0;
  virtual void sync_prior_embeddings_query(const std::string& project_id, const std::string& embedding_cache_key,
                                           const TextList& active_prior_ids, const Rows& embeddings) = 0;
  virtual Rows query_prior_embedding_scores_query(const std::string& project_id,
                                                  const std::string& embedding_cache_key,
                                                  const Bytes& query_embedding, const std::string& base_path,
                                                  std::int64_t top_k) = 0;

  // ---- Prior folders ----
  virtual void create_folder_query(const std::string& project_id, const std::string& path) = 0;
  virtual void ensure_folder_paths_query(const std::string& project_id, const TextList& paths) = 0;
  virtual bool folder_exists_query(const std::string& project_id, const std::string& path) = 0;
  virtual void delete_folder_query(const std::string& project_id, const std::string& path) = 0;
  virtual void relocate_folders_query(const std::string& project_id, const std::string& old_path,
                                      const std::string& new_path) = 0;
  virtual TextList list_folder_paths_query(const std::string& project_id, const std::string& parent_path) = 0;
};

// Organisations, project members and project agents, offered by the SQLite and
// Foundry backends only (besides the protocol). The facade's access group finds it with dynamic_cast;
// on other backends member and agent operations fail.
class AccessOperations {
 public:
  virtual ~AccessOperations() = default;

  virtual void ensure_org_query(const std::string& org_id, const std::string& name) = 0;
  virtual void upsert_project_member_query(const std::string& project_id, const std::string& user_id,
                                           const std::string& role) = 0;
  virtual std::optional<Row> get_project_member_query(const std::string& project_id, const std::string& user_id) = 0;
  virtual Rows get_project_members_query(const std::string& project_id) = 0;
  virtual void delete_project_member_query(const std::string& project_id, const std::string& user_id) = 0;
  virtual Rows get_projects_for_user_query(const std::string& user_id, const OptText& org_id) = 0;
  virtual void insert_project_agent_query(const std::string& agent_id, const std::string& project_id,
                                          const std::string& name, const std::string& token_hash,
                                          const OptText& created_by_user_id) = 0;
  virtual Rows get_project_agents_query(const std::string& project_id) = 0;
  virtual std::optional<Row> get_project_agent_query(const std::string& project_id, const std::string& agent_id) = 0;
  virtual std::optional<Row> get_project_agent_by_token_hash_query(const std::string& token_hash) = 0;
  virtual void touch_project_agent_used_query(const std::string& agent_id) = 0;
  virtual void revoke_project_agent_query(const std::string& project_id, const std::string& agent_id) = 0;

  // The user and project upserts of DatabaseBackend with the organisation the
  // row belongs to (none: the backend's default organisation).
  virtual void upsert_user_query(const std::string& user_id, const std::string& full_name,
                                        const std::string& email, const OptText& org_id) = 0;
  virtual void upsert_project_query(const std::string& project_id, const std::string& name,
                                           const OptText& description, const OptText& priors_latency_tier,
                                           std::optional<bool> prior_injection_disabled, const OptText& org_id) = 0;
};

// Cheap hiding of annotation rows, so the user interface drops them at once
// while the real deletion runs in the background. No backend of this build
// offers it (SQLite deletes at once); the facade treats its absence as "not
// supported".
class AnnotationHiding {
 public:
  virtual ~AnnotationHiding() = default;
  virtual void hide_annotation_query(const std::string& run_id) = 0;
  virtual void hide_queued_annotation_query(const std::string& run_id) = 0;
  virtual void hide_annotation_queue_items_query(const TextList& run_ids) = 0;
};

// A backend that holds connections the server closes at shut-down (Foundry's
// HTTP client). Backends without it close nothing.
class ConnectionCloser {
 public:
  virtual ~ConnectionCloser() = default;
  virtual void close_all_connections() = 0;
};

// One key of a sparse run update: whether it is present, and its value (none for null).
template <typename T>
struct RunField {
  bool present = false;
  std::optional<T> value;
  explicit operator bool() const { return present; }
  const std::optional<T>& operator*() const { return value; }
};

// The known keys of a sparse run update, read and checked.
struct RunFieldUpdate {
  RunField<std::string> name;
  RunField<std::string> notes;
  RunField<bool> thumb_label;
  RunField<std::string> log_text;
  RunField<std::string> graph_topology_json;
  RunField<double> active_runtime_seconds;
  RunField<double> runtime_seconds;
  RunField<std::string> session_input;
  RunField<std::string> session_output;
  RunField<std::string> session_input_summary;
  RunField<std::string> source_session_input;
  RunField<std::string> session_output_summary;
  RunField<std::string> source_session_output;
};

// Reads the keys dispatch_run_fields_to_per_field knows (others are ignored);
// throws std::invalid_argument when one holds a value of the wrong type, or when
// `fields` is neither null nor an object.
RunFieldUpdate read_run_field_update(const json::Value& fields);

// Applies a sparse run update as per-field operations of `backend`, in this fixed
// order: name, notes, thumb_label, log_text, graph_topology_json,
// active_runtime_seconds (only without runtime_seconds), runtime_seconds,
// session_input, session_output, then each summary together with its source
// (source_session_input / source_session_output; a summary without its source,
// or either of them null, is not written). A key present with null passes none
// on; graph_topology_json must be text. Unknown keys are ignored;
// an empty or null `fields` writes nothing. The steps are separate writes: a
// failure part-way leaves the earlier ones written. Throws std::invalid_argument
// when a known key holds a value of the wrong type (nothing written before the
// check fails).
void dispatch_run_fields_to_per_field(DatabaseBackend& backend, const json::Value& fields,
                                      const std::string& run_id);

}  // namespace tarnel::storage

/*
 * Declares one concrete class that answers two interfaces through a single connection pool
 * reference. A caller builds it on a given pool or on the default one and may then use it through
 * either base; the virtual call lands in the override here, which works with pool_. Ids, JSON
 * documents and timestamps cross this boundary mostly as plain strings, so argument order carries
 * meaning that the compiler cannot check. The closing assertion stops compilation as soon as
 * either interface has an operation left without an implementation.
 */
#pragma once
// The default storage backend: a stateless layer that forwards each operation to
// the function of the same name in one of the SQLite entity modules, borrowing a
// pooled connection for the operation's duration. Thread-safe: any number of
// threads may call it at once; the pool bounds how many run together.
#include <type_traits>

#include "storage/database_backend.hpp"
#include "storage/sqlite/pool.hpp"

namespace tarnel::storage::sqlite {

// Being final, the class is the end of the override chain: different behaviour needs another
// DatabaseBackend, not a subclass of this one. A new pure virtual operation in either base must be
// declared here as well.
class SQLiteBackend final : public DatabaseBackend, public AccessOperations {
 public:
  // With its default argument this is also the default constructor, and default_pool() is
  // evaluated at each construction that names no pool. `explicit` keeps a ConnectionPool from
  // silently turning into a backend. Only a reference is stored, so the pool must outlive the
  // object.
  explicit SQLiteBackend(ConnectionPool& pool = default_pool()) : pool_(pool) {}

  // The overload without an organization. It is told apart from the one near the end of the class
  // by its number of arguments alone: three here, four there.
  void upsert_user_query(const std::string& user_id, const std::string& full_name, const std::string& email) override;
  // The optional makes "no such row" an ordinary result to be tested before use. The other
  // single-row lookups in this class have the same form, while lookups returning Rows can express
  // it with an empty list.
  std::optional<Row> get_user_query(const std::string& user_id) override;
  std::optional<Row> get_user_by_email_query(const std::string& email) override;
  void update_user_llm_settings_query(const std::string& user_id, const json::Value& llm_settings) override;
  json::Value get_replay_api_keys_query(const std::string& user_id) override;
  // The key is optional while user and vendor are not, so a call can carry "no key" as a value
  // distinct from an empty string.
  void update_replay_api_key_query(const std::string& user_id, const std::string& vendor,
      const OptText& api_key) override;
  // Being a map, the argument holds at most one verdict per tier, and a tier left out is different
  // from one given as false.
  void update_user_llm_tier_verification_query(const std::string& user_id, const std::map<std::string,
      bool>& verified_by_tier) override;
  // prior_injection_disabled has three states: absent, false and true. Testing the optional itself
  // only tells whether a value is present; an optional holding false still counts as true in a
  // condition.
  void upsert_project_query(const std::string& project_id, const std::string& name, const OptText& description,
      const OptText& priors_latency_tier, std::optional<bool> prior_injection_disabled) override;
  std::optional<Row> get_project_query(const std::string& project_id) override;
  Rows get_all_projects_query(const OptText& user_id) override;
  void update_project_last_run_at_query(const std::string& project_id) override;
  // An absent list and an empty list are different arguments, so a caller must not replace one by
  // the other. The same holds for the other operations that take an optional list of ids.
  Rows get_all_project_location_rows_query(const std::optional<TextList>& project_ids) override;
  CountsById get_all_project_user_counts_query(const std::optional<TextList>& project_ids) override;
  void delete_project_query(const std::string& project_id) override;
  // User comes before project here, whereas the member operations take project before user. Both
  // are strings, so the wrong order compiles.
  void upsert_project_location_query(const std::string& user_id, const std::string& project_id,
      const std::string& project_location) override;
  Rows get_project_at_location_query(const std::string& user_id, const std::string& project_location) override;
  Rows get_all_project_locations_query(const std::string& project_id) override;
  void delete_project_location_query(const std::string& user_id, const std::string& project_id,
      const std::string& project_location) override;
  Rows get_project_tags_query(const std::string& project_id) override;
  std::optional<Row> get_project_tag_query(const std::string& tag_id) override;
  std::optional<Row> get_project_tag_by_name_query(const std::string& project_id, const std::string& name) override;
  Rows get_project_tags_by_ids_query(const std::string& project_id, const TextList& tag_ids) override;
  // The new tag's id comes first and its project second; delete_project_tag_query takes the two
  // the other way round.
  void insert_project_tag_query(const std::string& tag_id, const std::string& project_id, const std::string& name,
      const std::string& color) override;
  void delete_project_tag_query(const std::string& project_id, const std::string& tag_id) override;
  Rows get_tags_for_runs_query(const TextList& run_ids) override;
  void replace_run_tags_query(const std::string& run_id, const TextList& tag_ids) override;
  Rows get_project_metric_kinds_query(const std::string& project_id) override;
  Rows get_project_custom_metric_columns_query(const std::string& project_id) override;
  void add_run_query(const std::string& run_id, const std::string& parent_run_id, const OptText& name,
      const std::string& default_graph, const OptText& timestamp, const OptText& cwd, const OptText& command,
      const std::string& env_json, const std::string& default_note, const std::string& default_log,
      const OptText& project_id, const OptText& user_id, const OptText& code_version_json) override;
  // The run updates from here on take the new value first and the run id last. add_run_query and
  // persist_run_metrics_query start with the run id instead, and with two strings a mix-up goes
  // unnoticed by the compiler.
  void update_run_graph_topology_query(const std::string& graph_json, const std::string& run_id) override;
  void update_run_active_runtime_seconds_query(std::optional<double> active_runtime_seconds,
      const std::string& run_id) override;
  // An absent runtime is allowed and leads to clearing the active runtime instead of storing a
  // final one; 0.0 counts as a final runtime.
  void finalize_run_runtime_query(std::optional<double> runtime_seconds, const std::string& run_id) override;
  // fields is a JSON value that is read into a typed update before any statement runs, so what it
  // may contain is fixed by that reader and not by this signature.
  void update_run_fields_query(const json::Value& fields, const std::string& run_id) override;
  // The plain updates return nothing, so a caller cannot tell from the call whether a run with
  // this id was there. A caller that needs to know has to look the run up.
  void update_run_name_query(const OptText& name, const std::string& run_id) override;
  void update_run_notes_query(const OptText& notes, const std::string& run_id) override;
  void set_run_log_query(const OptText& log_text, const std::string& run_id) override;
  void update_run_session_input_query(const OptText& session_input, const std::string& run_id) override;
  void update_run_session_output_query(const OptText& session_output, const std::string& run_id) override;
  // The third argument is the session input the summary was made from, and it has to be the text
  // as it was read, not a trimmed or shortened copy, to be comparable with the stored one. The
  // caller should look at the bool instead of assuming that the summary was taken over.
  bool update_run_session_input_summary_if_current_query(const std::string& summary, const std::string& run_id,
      const std::string& source_session_input) override;
  bool update_run_session_output_summary_if_current_query(const std::string& summary, const std::string& run_id,
      const std::string& source_session_output) override;
  std::optional<Row> get_run_trace_chat_history_query(const std::string& run_id) override;
  std::optional<Row> get_run_scope_query(const std::string& run_id) override;
  std::optional<Row> get_run_parent_query(const std::string& run_id) override;
  // The plural form answers for many runs in one call, with rows keyed by id, so callers need not
  // loop over get_run_scope_query and borrow a connection for each run.
  RowsById get_run_scopes_query(const TextList& run_ids) override;
  void update_run_trace_chat_history_query(const std::string& trace_chat_history, const std::string& run_id) override;
  // The row types here belong to the interface; they are rebuilt as the runs module's own types
  // before storing. A field added to one of them has to be added to its counterpart and to that
  // copying step too.
  void persist_run_metrics_query(const std::string& run_id, const std::string& custom_metrics_json,
      const std::vector<RunMetricValueRow>& metric_rows,
      const std::vector<ProjectMetricKindRow>& project_metric_kind_rows) override;
  void update_run_thumb_label_query(std::optional<bool> thumb_label, const std::string& run_id) override;
  std::optional<Row> get_run_tag_context_query(const std::string& run_id) override;
  Rows get_runs_timeseries_query(const std::string& project_id, const std::string& time_from,
      const std::string& time_to, std::int64_t bucket_seconds, const OptText& user_id) override;
  Rows get_duration_timeseries_query(const std::string& project_id, const std::string& time_from,
      const std::string& time_to, std::int64_t bucket_seconds, const OptText& user_id) override;
  Rows get_finished_runs_query(const OptText& project_id, const OptText& user_id) override;
  Rows get_runs_excluding_ids_query(const TextList& run_ids, std::optional<std::int64_t> limit, std::int64_t offset,
      const OptText& project_id, const OptText& user_id) override;
  // The result holds just the projects for which a count came back, so a missing id has to be read
  // as "nothing reported" and looked up with a fallback.
  CountsById get_all_project_run_counts_query(const std::optional<TextList>& project_ids,
      const OptText& user_id) override;
  std::int64_t get_run_count_excluding_ids_query(const TextList& run_ids, const OptText& project_id,
      const OptText& user_id) override;
  // filters, sort_col and sort_dir are passed on unread, so the accepted names are defined by the
  // runs module. The returned page pairs the rows with a total, and skip_count is handed down to
  // the query that produces both.
  FilteredRuns query_runs_filtered(const OptText& project_id, const TextList& exclude_ids, const json::Value& filters,
      const std::string& sort_col, const std::string& sort_dir, std::int64_t limit, std::int64_t offset,
      const OptText& user_id, bool skip_count) override;
  Rows get_distinct_code_versions_query(const OptText& project_id, const OptText& user_id) override;
  std::optional<Row> get_run_detail_query(const std::string& run_id) override;
  std::optional<Row> get_run_graph_topology_query(const std::string& run_id) override;
  void delete_all_runs_query() override;
  // The count is the one reported by the runs module, which makes it the way to notice that fewer
  // runs were deleted than ids were given.
  std::int64_t delete_runs_by_ids_query(const TextList& run_ids, const OptText& user_id) override;
  // Always gives an empty list here, whatever the limit, because deleted runs are not kept waiting
  // for a later purge.
  TextList get_run_ids_pending_purge_query(std::optional<std::int64_t> limit) override;
  // Does the same as delete_runs_by_ids_query, so calling it removes runs at once; it is not
  // limited to runs that were marked beforehand.
  std::int64_t purge_runs_by_ids_query(const TextList& run_ids, const OptText& user_id) override;
  Rows find_run_ids_by_prefix_query(const std::string& run_id_prefix) override;
  std::optional<Row> get_run_metadata_query(const std::string& run_id) override;
  void delete_all_llm_calls_query() override;
  void upsert_llm_call_snapshots_query(const Rows& rows) override;
  Rows find_node_uuids_by_prefix_query(const std::string& run_id, const std::string& node_uuid_prefix) override;
  Rows get_llm_calls_for_run_query(const std::string& run_id) override;
  Rows get_llm_call_metadata_for_run_query(const std::string& run_id) override;
  std::optional<Row> get_llm_call_full_query(const std::string& run_id, const std::string& node_uuid) override;
  // Input and output are set together by one call. To drop the overwritten values there is
  // clear_overwritten_llm_call_query, which needs only the two keys.
  void set_overwritten_llm_call_query(const std::string& run_id, const std::string& node_uuid,
      const OptText& overwritten_input, const OptText& overwritten_output) override;
  void clear_overwritten_llm_call_query(const std::string& run_id, const std::string& node_uuid) override;
  // sync_vector_rows is accepted for the interface and dropped before the call below, so true and
  // false give the same result. Either embedding may be absent, independently of the other.
  void update_llm_call_embeddings_query(const std::string& run_id, const std::string& node_uuid,
      const std::optional<Bytes>& retrieval_input_embedding, const std::optional<Bytes>& output_embedding,
      const OptText& embedding_model_id, const OptText& embedding_source_version, bool sync_vector_rows) override;
  void set_annotation_focus_for_run_query(const std::string& run_id, const TextList& focused_node_uuids) override;
  Rows get_tokens_timeseries_query(const std::string& project_id, const std::string& time_from,
      const std::string& time_to, std::int64_t bucket_seconds, const OptText& user_id) override;
  // annotated stands between two optional texts. A string literal passed there by mistake converts
  // to true without an error, so the order deserves care. Unlike the run updates, the annotation
  // operations start with the run id.
  void upsert_annotation_query(const std::string& run_id, const OptText& groundtruth, bool annotated,
      const OptText& trace_summary, const std::string& created_at, const std::string& updated_at) override;
  std::optional<Row> get_annotation_query(const std::string& run_id) override;
  void update_annotation_trace_summary_query(const std::string& run_id, const std::string& trace_summary,
      const std::string& updated_at) override;
  void delete_annotation_query(const std::string& run_id) override;
  void delete_queued_annotation_query(const std::string& run_id) override;
  void delete_annotation_queue_items_query(const TextList& run_ids) override;
  // The decision is required while the history is optional, and both are JSON already turned into
  // text. The two timestamps are supplied by the caller, created before updated, as in the other
  // annotation upserts.
  void upsert_annotation_agent_decision_query(const std::string& run_id,
      const std::string& annotation_agent_decision_json, const OptText& annotation_agent_history_json,
      const std::string& created_at, const std::string& updated_at) override;
  void upsert_annotation_agent_status_query(const std::string& run_id, const std::string& annotation_agent_status,
      const std::string& created_at, const std::string& updated_at) override;
  void clear_annotation_agent_status_query(const std::string& run_id, const std::string& updated_at) override;
  Rows get_project_annotation_rows_query(const std::string& project_id, const std::string& status, std::int64_t limit,
      std::int64_t offset, const std::string& sort_key, const std::string& sort_dir) override;
  std::int64_t count_project_annotation_rows_query(const std::string& project_id, const std::string& status) override;
  Rows get_annotated_run_ids_query(const OptText& project_id) override;
  // This count has no project filter and can only leave out one run;
  // count_annotated_runs_for_project_query is the one bound to a project.
  std::int64_t count_annotated_runs_query(const OptText& exclude_run_id) override;
  Rows get_annotation_chunk_run_counts_query(const TextList& chunk_hashes, const std::string& field,
      const std::string& source_version, const OptText& exclude_run_id) override;
  Rows get_llm_call_chunk_source_rows_query(const std::string& run_id) override;
  Rows get_embedded_llm_nodes_for_run_query(const std::string& run_id) override;
  std::int64_t count_annotated_runs_for_project_query(const std::string& project_id) override;
  Rows get_annotated_llm_call_embedding_source_rows_query(const std::string& project_id) override;
  Rows get_annotated_embedding_node_rows_query(const std::string& project_id,
      const std::optional<TextList>& run_ids) override;
  void replace_annotation_run_chunks_query(const std::string& run_id, const std::string& source_version,
      const Rows& rows) override;
  Rows get_labeled_annotated_run_rows_query(const std::string& project_id) override;
  // The three scores are neighbouring doubles in the order danger, novelty, interest, so 0.9, 0.2,
  // 0.5 means danger 0.9, novelty 0.2 and interest 0.5. A swapped pair would compile and be stored
  // without complaint.
  void upsert_annotation_features_query(const std::string& run_id, const std::string& algorithm_version,
      const std::string& features_json, double danger_score, double novelty_score, double interest_score,
      std::int64_t numeric_candidate_count, const std::string& created_at, const std::string& updated_at) override;
  void clear_annotation_features_for_project_query(const std::string& project_id) override;
  // The annotated count comes before the failed count, here and in the classifier-state operation
  // below. Both are plain integers, so 40 and 7 means 40 annotated and 7 failed.
  void upsert_annotation_project_thresholds_query(const std::string& project_id, const std::string& thresholds_json,
      std::int64_t annotated_run_count, std::int64_t failed_run_count, const std::string& updated_at) override;
  void upsert_annotation_project_classifier_state_query(const std::string& project_id,
      std::int64_t annotated_run_count, std::int64_t failed_run_count, const std::string& updated_at) override;
  std::optional<Row> get_annotation_project_state_query(const std::string& project_id) override;
  std::optional<Row> get_prior_retrieval_query(const std::string& run_id, const std::string& node_uuid) override;
  Rows get_prior_retrievals_for_run_query(const std::string& run_id) override;
  // Seven required strings come first: three ids, three JSON texts and the rendered block. A
  // string also converts to an optional text, so even a shift by one position can compile in
  // places; check each argument against its name when changing a call.
  void add_prior_retrieval_query(const std::string& retrieval_id, const std::string& run_id,
      const std::string& node_uuid, const std::string& inherited_prior_ids_json,
      const std::string& retrieved_priors_json, const std::string& applied_priors_json,
      const std::string& rendered_priors_block, const OptText& injection_anchor_json, const OptText& model,
      const std::string& latency_tier, std::optional<std::int64_t> retrieval_latency_ms,
      const std::string& retrieval_status, const OptText& warning_message, const OptText& error_message) override;
  // The batch form takes rows as JSON values, so their column names are not checked by the
  // compiler as the named arguments above are.
  void add_prior_retrievals_query(const Rows& rows) override;
  Rows get_priors_applied_for_run_query(const std::string& run_id) override;
  Rows get_priors_applied_query(const std::string& prior_id, const OptText& project_id) override;
  void add_priors_applied_query(const TextList& prior_ids, const std::string& run_id, const std::string& node_uuid,
      const OptText& project_id) override;
  void save_prior_record_query(const json::Value& record) override;
  // The prior id comes before the project id, here and in the removal of a single record, while
  // the operations on paths start with the project.
  std::optional<Row> load_prior_record_query(const std::string& prior_id, const std::string& project_id) override;
  Rows find_prior_records_query(const std::string& project_id, const std::string& path, bool recursive) override;
  // Concerns a single record and answers with a bool; the path operations below may touch several
  // records and answer with a number instead.
  bool remove_prior_record_query(const std::string& prior_id, const std::string& project_id) override;
  std::int64_t remove_prior_records_at_path_query(const std::string& project_id, const std::string& path) override;
  std::int64_t relocate_prior_records_query(const std::string& project_id, const std::string& old_path,
      const std::string& new_path) override;
  Rows get_prior_embedding_meta_query(const std::string& project_id) override;
  void sync_prior_embeddings_query(const std::string& project_id, const std::string& embedding_cache_key,
      const TextList& active_prior_ids, const Rows& embeddings) override;
  // query_embedding is required raw bytes, not an optional as in the LLM-call update, so a caller
  // without an embedding must not make this call. The cache key has the same position as in
  // sync_prior_embeddings_query.
  Rows query_prior_embedding_scores_query(const std::string& project_id, const std::string& embedding_cache_key,
      const Bytes& query_embedding, const std::string& base_path, std::int64_t top_k) override;
  void create_folder_query(const std::string& project_id, const std::string& path) override;
  void ensure_folder_paths_query(const std::string& project_id, const TextList& paths) override;
  bool folder_exists_query(const std::string& project_id, const std::string& path) override;
  void delete_folder_query(const std::string& project_id, const std::string& path) override;
  void relocate_folders_query(const std::string& project_id, const std::string& old_path,
      const std::string& new_path) override;
  TextList list_folder_paths_query(const std::string& project_id, const std::string& parent_path) override;
  void ensure_org_query(const std::string& org_id, const std::string& name) override;
  void upsert_project_member_query(const std::string& project_id, const std::string& user_id,
      const std::string& role) override;
  std::optional<Row> get_project_member_query(const std::string& project_id, const std::string& user_id) override;
  Rows get_project_members_query(const std::string& project_id) override;
  void delete_project_member_query(const std::string& project_id, const std::string& user_id) override;
  Rows get_projects_for_user_query(const std::string& user_id, const OptText& org_id) override;
  // The agent id comes first here, but the lookup by id and the revocation take the project first.
  // Only token_hash is accepted, so the token itself has to be hashed by the caller.
  void insert_project_agent_query(const std::string& agent_id, const std::string& project_id, const std::string& name,
      const std::string& token_hash, const OptText& created_by_user_id) override;
  Rows get_project_agents_query(const std::string& project_id) override;
  std::optional<Row> get_project_agent_query(const std::string& project_id, const std::string& agent_id) override;
  // Finds an agent without its project or id, so the hash must be computed in exactly the same way
  // as the one given to insert_project_agent_query, or no row can match.
  std::optional<Row> get_project_agent_by_token_hash_query(const std::string& token_hash) override;
  void touch_project_agent_used_query(const std::string& agent_id) override;
  void revoke_project_agent_query(const std::string& project_id, const std::string& agent_id) override;
  // Both overloads are declared in this class on purpose: declaring only one would hide the other
  // from calls made directly on an SQLiteBackend.
  void upsert_user_query(const std::string& user_id, const std::string& full_name, const std::string& email,
      const OptText& org_id) override;
  // Passing a sixth argument, even std::nullopt, selects this overload and not the five-argument
  // one, so "no organization" can be said explicitly.
  void upsert_project_query(const std::string& project_id, const std::string& name, const OptText& description,
      const OptText& priors_latency_tier, std::optional<bool> prior_injection_disabled,
      const OptText& org_id) override;

 private:
  // Not owned and fixed at construction. A reference cannot be rebound, so the backend is not
  // assignable, and copies of it would share the same pool.
  ConnectionPool& pool_;
};

// Reports a forgotten override in each source that includes this header, rather than only where an
// object is first created. It covers the pure virtual functions of AccessOperations too, although
// the message names just DatabaseBackend.
static_assert(!std::is_abstract_v<SQLiteBackend>, "SQLiteBackend does not satisfy DatabaseBackend protocol");

}  // namespace tarnel::storage::sqlite

#pragma once
// The SQLite operations on annotation records: `annotations` (one row per run:
// an annotated run or a queue entry), `annotation_run_chunks` and
// `annotation_project_state`, with the run and LLM-call columns screening reads.
// Time stamps are given by the caller except where an operation says the store
// stamps its own. Each statement commits on its own unless an operation says it
// is one transaction. SQLite errors pass to the caller. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>

#include "storage/rows.hpp"
#include "storage/sqlite/pool.hpp"

namespace tarnel::storage::sqlite::annotations {

// Inserts the row or updates it: groundtruth and annotated replaced, the trace
// summary only when one is given, updated_at; every other column stays.
void upsert_annotation_query(ConnectionPool& pool, const std::string& run_id, const OptText& groundtruth,
                             bool annotated, const OptText& trace_summary, const std::string& created_at,
                             const std::string& updated_at);
// The 15 columns, or none.
std::optional<Row> get_annotation_query(ConnectionPool& pool, const std::string& run_id);
// Only on an annotated row.
void update_annotation_trace_summary_query(ConnectionPool& pool, const std::string& run_id,
                                           const std::string& trace_summary, const std::string& updated_at);
// The row, every chunk row of the run, then the focus of its calls (three statements).
void delete_annotation_query(ConnectionPool& pool, const std::string& run_id);
// Only a queue entry: the focus of the run's calls, then the row.
void delete_queued_annotation_query(ConnectionPool& pool, const std::string& run_id);
void delete_annotation_queue_items_query(ConnectionPool& pool, const TextList& run_ids);
// Inserts a queue row or replaces decision and history, clears the agent status.
void upsert_annotation_agent_decision_query(ConnectionPool& pool, const std::string& run_id,
                                            const std::string& decision_json, const OptText& history_json,
                                            const std::string& created_at, const std::string& updated_at);
void upsert_annotation_agent_status_query(ConnectionPool& pool, const std::string& run_id, const std::string& status,
                                          const std::string& created_at, const std::string& updated_at);
void clear_annotation_agent_status_query(ConnectionPool& pool, const std::string& run_id,
                                         const std::string& updated_at);

// The project's queue ("queue": visible entries only) or annotated list; sort
// keys outside the known ones sort by interest score; "asc" in any letter case
// ascends, anything else descends; ties by run time stamp descending, then run
// id. Throws std::invalid_argument for another status.
Rows get_project_annotation_rows_query(ConnectionPool& pool, const std::string& project_id, const std::string& status,
                                       std::int64_t limit, std::int64_t offset, const std::string& sort_key,
                                       const std::string& sort_dir);
std::int64_t count_project_annotation_rows_query(ConnectionPool& pool, const std::string& project_id,
                                                 const std::string& status);
// {run_id} rows of annotated runs, the most recently updated first.
Rows get_annotated_run_ids_query(ConnectionPool& pool, const OptText& project_id);
std::int64_t count_annotated_runs_query(ConnectionPool& pool, const OptText& exclude_run_id);
// {chunk_hash, run_count} for the given hashes found; no query for none.
Rows get_annotation_chunk_run_counts_query(ConnectionPool& pool, const TextList& chunk_hashes,
                                           const std::string& field, const std::string& source_version,
                                           const OptText& exclude_run_id);
// {retrieval_input, output} of the run's successful "llm" calls.
Rows get_llm_call_chunk_source_rows_query(ConnectionPool& pool, const std::string& run_id);
Rows get_embedded_llm_nodes_for_run_query(ConnectionPool& pool, const std::string& run_id);
std::int64_t count_annotated_runs_for_project_query(ConnectionPool& pool, const std::string& project_id);
Rows get_annotated_llm_call_embedding_source_rows_query(ConnectionPool& pool, const std::string& project_id);
// Limited to `run_ids` when given (an empty list gives no rows).
Rows get_annotated_embedding_node_rows_query(ConnectionPool& pool, const std::string& project_id,
                                             const std::optional<TextList>& run_ids);
// One transaction: the run's rows of that version go, the given rows come.
void replace_annotation_run_chunks_query(ConnectionPool& pool, const std::string& run_id,
                                         const std::string& source_version, const Rows& rows);
Rows get_labeled_annotated_run_rows_query(ConnectionPool& pool, const std::string& project_id);
void upsert_annotation_features_query(ConnectionPool& pool, const std::string& run_id,
                                      const std::string& algorithm_version, const std::string& features_json,
                                      double danger_score, double novelty_score, double interest_score,
                                      std::int64_t numeric_candidate_count, const std::string& created_at,
                                      const std::string& updated_at);
// The store stamps updated_at itself ("%Y-%m-%dT%H:%M:%fZ").
void clear_annotation_features_for_project_query(ConnectionPool& pool, const std::string& project_id);
void upsert_annotation_project_thresholds_query(ConnectionPool& pool, const std::string& project_id,
                                                const std::string& thresholds_json, std::int64_t annotated_run_count,
                                                std::int64_t failed_run_count, const std::string& updated_at);
void upsert_annotation_project_classifier_state_query(ConnectionPool& pool, const std::string& project_id,
                                                      std::int64_t annotated_run_count,
                                                      std::int64_t failed_run_count, const std::string& updated_at);
std::optional<Row> get_annotation_project_state_query(ConnectionPool& pool, const std::string& project_id);

}  // namespace tarnel::storage::sqlite::annotations

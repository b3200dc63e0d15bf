#pragma once
// The SQLite operations on the `llm_calls` table: one row per recorded call,
// keyed by (run_id, node_uuid). Each operation borrows a pooled connection for its
// own duration and commits its own writes; SQLite errors pass to the caller.
// Thread-safe.
#include <cstdint>
#include <optional>
#include <string>

#include "storage/rows.hpp"
#include "storage/sqlite/pool.hpp"

namespace tarnel::storage::sqlite {

// Deletes every prior-retrieval row, then every call row (two statements).
void delete_all_llm_calls_query(ConnectionPool& pool);

// Upserts the rows of one flush in one transaction (all or nothing). A conflict on
// (run_id, node_uuid) updates every column but `timestamp`, which keeps the first
// write's value. Per row: sizes are the row's when they convert to a whole number,
// else the payload's length in characters; an empty prompt suffix is "[]", an
// empty status "success", an empty provider ""; annotation_focus is 0 or 1; token
// counts are derived from `output_json`. Throws std::invalid_argument for a row
// without text `run_id` and `node_uuid`, or with a column value of the wrong kind.
void upsert_llm_call_snapshots_query(ConnectionPool& pool, const Rows& rows);

// {node_uuid} rows whose node id, lower-cased without dashes, starts with `prefix`
// (compared literally), ordered by timestamp then node id.
Rows find_node_uuids_by_prefix_query(ConnectionPool& pool, const std::string& run_id,
                                     const std::string& node_uuid_prefix);

Rows get_llm_calls_for_run_query(ConnectionPool& pool, const std::string& run_id);
Rows get_llm_call_metadata_for_run_query(ConnectionPool& pool, const std::string& run_id);
std::optional<Row> get_llm_call_full_query(ConnectionPool& pool, const std::string& run_id,
                                           const std::string& node_uuid);

void set_overwritten_llm_call_query(ConnectionPool& pool, const std::string& run_id, const std::string& node_uuid,
                                    const OptText& overwritten_input, const OptText& overwritten_output);
void clear_overwritten_llm_call_query(ConnectionPool& pool, const std::string& run_id,
                                      const std::string& node_uuid);
void update_llm_call_embeddings_query(ConnectionPool& pool, const std::string& run_id, const std::string& node_uuid,
                                      const std::optional<Bytes>& retrieval_input_embedding,
                                      const std::optional<Bytes>& output_embedding, const OptText& embedding_model_id,
                                      const OptText& embedding_source_version);

// One transaction: every call of the run to 0, then the listed calls (duplicates
// dropped) to 1.
void set_annotation_focus_for_run_query(ConnectionPool& pool, const std::string& run_id,
                                        const TextList& focused_node_uuids);

// {bucket_start, input_tokens, output_tokens} rows in ascending bucket order, over
// "llm" calls with both counts of the project's top-level runs whose timestamp
// text lies in [time_from, time_to]. Throws std::invalid_argument when
// `bucket_seconds` is not positive.
Rows get_tokens_timeseries_query(ConnectionPool& pool, const std::string& project_id, const std::string& time_from,
                                 const std::string& time_to, std::int64_t bucket_seconds, const OptText& user_id);

}  // namespace tarnel::storage::sqlite

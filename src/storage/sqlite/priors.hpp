#pragma once
// The SQLite operations of priors: retrieval records and applied-prior links
// (`prior_retrievals`, `priors_applied`), prior records and folders
// (`prior_records`, `prior_folders`) and their embeddings (`prior_embeddings`,
// searched with sqlite-vec's cosine distance).
//
// Folder paths are compared exactly: "a/" contains "a/x/" but not "ab/" or
// "A/x/", and "%" or "_" mean themselves. Each operation borrows a pooled
// connection; those that say "one transaction" are all or nothing. SQLite errors
// (a uniqueness violation included) pass to the caller. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "storage/rows.hpp"
#include "storage/sqlite/pool.hpp"

namespace tarnel::storage::sqlite::priors {

// ---- retrievals and applied priors ----

std::optional<Row> get_prior_retrieval_query(ConnectionPool& pool, const std::string& run_id,
                                             const std::string& node_uuid);
// By created_at, then node id.
Rows get_prior_retrievals_for_run_query(ConnectionPool& pool, const std::string& run_id);
// One strict insert stamped with the store's time: a stored retrieval id or
// (run, node) pair fails with the uniqueness error.
void add_prior_retrieval_query(ConnectionPool& pool, const Row& row);
// The flush's batch (stored-form rows) in one transaction; a row without
// created_at gets the store's time. A retrieval already stored (same id or same
// call) is kept as it is, so a flush repeated after a partial failure succeeds.
void add_prior_retrievals_query(ConnectionPool& pool, const Rows& rows);
// {prior_id, run_id, node_uuid, name}, most recently applied first; name is the
// run's, "Unknown Run" for a missing or unnamed run.
Rows get_priors_applied_for_run_query(ConnectionPool& pool, const std::string& run_id);
// The same rows for one prior; with a project id only links of its runs.
Rows get_priors_applied_query(ConnectionPool& pool, const std::string& prior_id, const OptText& project_id);
// One transaction: a link per distinct non-empty id; existing links stay.
void add_priors_applied_query(ConnectionPool& pool, const TextList& prior_ids, const std::string& run_id,
                              const std::string& node_uuid);

// ---- records ----

// Upserts the record's backend map by (prior_id, project_id): every column is
// replaced, created_at only by a non-null value. Lists and metadata are stored
// as JSON text with non-ASCII kept. Throws std::invalid_argument for a path that
// is not canonical.
void save_prior_record_query(ConnectionPool& pool, const json::Value& record);
std::optional<Row> load_prior_record_query(ConnectionPool& pool, const std::string& prior_id,
                                           const std::string& project_id);
// Directly at `path` by title, prior id; recursive: at or below it (the root:
// all) by path, title, prior id. Drafts included.
Rows find_prior_records_query(ConnectionPool& pool, const std::string& project_id, const std::string& path,
                              bool recursive);
bool remove_prior_record_query(ConnectionPool& pool, const std::string& prior_id, const std::string& project_id);
// At and below the folder; for the root only the records directly at it.
std::int64_t remove_prior_records_at_path_query(ConnectionPool& pool, const std::string& project_id,
                                                const std::string& path);
// One transaction: old path -> new path, and old prefix -> new prefix below it.
std::int64_t relocate_prior_records_query(ConnectionPool& pool, const std::string& project_id,
                                          const std::string& old_path, const std::string& new_path);

// ---- folders ----

// Throws AlreadyExistsError "Folder '{path}' already exists" when it does.
void create_folder_query(ConnectionPool& pool, const std::string& project_id, const std::string& path);
// One transaction; existing folders are left alone.
void ensure_folder_paths_query(ConnectionPool& pool, const std::string& project_id, const TextList& paths);
bool folder_exists_query(ConnectionPool& pool, const std::string& project_id, const std::string& path);
// The folder and every folder below it; for the root only its own row.
void delete_folder_query(ConnectionPool& pool, const std::string& project_id, const std::string& path);
void relocate_folders_query(ConnectionPool& pool, const std::string& project_id, const std::string& old_path,
                            const std::string& new_path);
// Every folder below the parent at any depth (every folder for the root).
TextList list_folder_paths_query(ConnectionPool& pool, const std::string& project_id,
                                 const std::string& parent_path);

// ---- embeddings ----

// {prior_id, project_id, embedding_cache_key, embedding_source_hash, updated_at}.
Rows get_prior_embedding_meta_query(ConnectionPool& pool, const std::string& project_id);
// One transaction: deletes the project's rows of another cache key or of a prior
// not among the active ids (all rows for an empty list), then inserts or
// replaces each {prior_id, embedding_source_hash, embedding}. Throws
// std::invalid_argument, before anything is written, for an embedding that is
// not a non-empty whole number of 32-bit floats.
void sync_prior_embeddings_query(ConnectionPool& pool, const std::string& project_id,
                                 const std::string& embedding_cache_key, const TextList& active_prior_ids,
                                 const Rows& embeddings);
// {prior_id, score = 1 - cosine distance} of the project's active priors with
// that cache key (at or below `base_path` unless it is the root), nearest first,
// ties by prior id, at most `top_k`. Stored vectors of another dimension and
// zero vectors are not candidates; a zero or malformed query vector, or a top k
// of 0 or less, gives an empty list.
Rows query_prior_embedding_scores_query(ConnectionPool& pool, const std::string& project_id,
                                        const std::string& embedding_cache_key, const Bytes& query_embedding,
                                        const std::string& base_path, std::int64_t top_k);

}  // namespace tarnel::storage::sqlite::priors

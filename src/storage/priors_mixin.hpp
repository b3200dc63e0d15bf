#pragma once
// The prior operations of the storage facade: retrieval records and applied-prior
// links of recorded calls, prior records filed under canonical folder paths, the
// folders themselves and one embedding per prior for dense search. No locks of
// its own: the priors store serialises one project's tree writes. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "storage/backend_source.hpp"
#include "storage/prior_record.hpp"
#include "storage/rows.hpp"

namespace tarnel::storage {

// The named options of `add_prior_retrieval`.
struct NewPriorRetrieval {
  OptText retrieval_id;  // none: a fresh random UUID
  TextList inherited_prior_ids;
  json::Value retrieved_priors = json::Value::array();
  json::Value applied_priors = json::Value::array();
  std::string rendered_priors_block;
  std::optional<json::Value> injection_anchor;
  OptText model;
  std::string latency_tier = "MEDIUM";
  std::optional<std::int64_t> retrieval_latency_ms;
  std::string retrieval_status = "pending";
  OptText warning_message;
  OptText error_message;
};

class PriorsMixin : public virtual BackendSource {
 public:
  // ---- retrievals and applied priors ----
  std::optional<PriorRetrievalRecord> get_prior_retrieval(const std::string& run_id, const std::string& node_uuid);
  std::vector<PriorRetrievalRecord> get_prior_retrievals_for_run(const std::string& run_id);
  // Returns the retrieval id. BadRequestError "node_uuid is required when
  // persisting prior retrieval metadata" for an empty node id.
  std::string add_prior_retrieval(const std::string& run_id, const std::string& node_uuid,
                                  const NewPriorRetrieval& retrieval = {});
  // BadRequestError "node_uuid is required when recording applied priors" for
  // an empty node id.
  void add_priors_applied(const TextList& prior_ids, const std::string& run_id, const std::string& node_uuid,
                          const OptText& project_id = std::nullopt);
  // {prior_id, run_id, node_uuid, name}, newest first.
  Rows get_priors_applied_for_run(const std::string& run_id);
  // {runId, nodeUuid, name}, newest first; with a project id only its runs.
  Rows get_runs_for_prior(const std::string& prior_id, const OptText& project_id = std::nullopt);

  // ---- records ----
  // Checks the path (BadRequestError with the canonical-path message), ensures
  // the folder rows of the path and its ancestors, then upserts the record.
  void save_prior_record(const PriorRecord& record);
  // A map of the fields, validated first (validation::ValidationError).
  void save_prior_record(const json::Value& fields);
  std::optional<PriorRecord> load_prior_record(const std::string& prior_id, const std::string& project_id);
  std::vector<PriorRecord> find_prior_records(const std::string& project_id, const std::string& path = "",
                                              bool recursive = false);
  bool remove_prior_record(const std::string& prior_id, const std::string& project_id);
  std::int64_t remove_prior_records_at_path(const std::string& project_id, const std::string& path);
  std::int64_t relocate_prior_records(const std::string& project_id, const std::string& old_path,
                                      const std::string& new_path);

  // ---- embeddings ----
  Rows get_prior_embedding_meta(const std::string& project_id);
  // `embeddings`: {prior_id, embedding_source_hash, embedding (binary)} rows.
  void sync_prior_embeddings(const std::string& project_id, const std::string& embedding_cache_key,
                             const TextList& active_prior_ids, const Rows& embeddings);
  // {prior_id, score} rows, best first.
  Rows query_prior_embedding_scores(const std::string& project_id, const std::string& embedding_cache_key,
                                    const Bytes& query_embedding, const std::string& base_path,
                                    std::int64_t top_k);

  // ---- folders ----
  // AlreadyExistsError "Folder '{path}' already exists".
  void create_folder(const std::string& project_id, const std::string& path);
  void ensure_folder_paths(const std::string& project_id, const TextList& paths);
  bool folder_exists(const std::string& project_id, const std::string& path);
  void delete_folder(const std::string& project_id, const std::string& path);
  void relocate_folders(const std::string& project_id, const std::string& old_path, const std::string& new_path);
  TextList list_folder_paths(const std::string& project_id, const std::string& parent_path);
};

}  // namespace tarnel::storage

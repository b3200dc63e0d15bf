#pragma once
// The annotation operations of the storage facade: per run at most one
// annotation record (an annotated run, or a queue entry that screening put on
// the project's annotation queue), the chunk index of annotated runs, and per
// project the calibrated screening state. Time stamps are taken here (ISO 8601
// UTC); the decision, history, features and thresholds maps are written as
// JSON with sorted keys; JSON columns come back as stored text.
//
// No locks of its own; request threads and screening workers call it at once.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "storage/backend_source.hpp"
#include "storage/rows.hpp"

namespace tarnel::storage {

class AnnotationsMixin : public virtual BackendSource {
 public:
  // annotated false: the same as delete_annotation. annotated true: inserts the
  // annotated row or turns the existing one into it (a trace summary replaces
  // the stored one only when given), then rebuilds the run's chunk rows.
  void upsert_annotation(const std::string& run_id, const OptText& groundtruth = std::nullopt,
                         bool annotated = false, const OptText& trace_summary = std::nullopt);
  std::optional<Row> get_annotation(const std::string& run_id);
  // Only on an annotated row.
  void update_annotation_trace_summary(const std::string& run_id, const std::string& summary);
  // The row (annotated or queued), the run's chunk rows and its calls' focus.
  void delete_annotation(const std::string& run_id);
  // Only a queue entry, with its calls' focus; an annotated row stays.
  void delete_queued_annotation(const std::string& run_id);
  // Cheap hides where the backend offers them; false (nothing) otherwise.
  bool hide_annotation(const std::string& run_id);
  bool hide_queued_annotation(const std::string& run_id);
  void hide_annotation_queue_items(const TextList& run_ids);
  // Deletes the queue entries of the distinct non-empty ids; returns those ids.
  TextList delete_annotation_queue_items(const TextList& run_ids);

  // Stores the decision (history replaced, none clears it; agent status
  // cleared), then sets the run's annotation focus to the cited steps. A focus
  // failure reaches the caller with the decision already stored.
  void upsert_annotation_agent_decision(const std::string& run_id, const json::Value& decision,
                                        const std::optional<json::Value>& history = std::nullopt);
  // BadRequestError "Unsupported annotation agent status: '<status>'" unless
  // one of "pending", "running", "reevaluating" (nothing written).
  void upsert_annotation_agent_status(const std::string& run_id, const std::string& status);
  void clear_annotation_agent_status(const std::string& run_id);

  // status "queue" or "annotated" (else BadRequestError "Unsupported annotation
  // status: '<status>'", before any query).
  Rows get_project_annotation_rows(const std::string& project_id, const std::string& status, std::int64_t limit,
                                   std::int64_t offset, const std::string& sort_key, const std::string& sort_dir);
  std::int64_t count_project_annotation_rows(const std::string& project_id, const std::string& status);
  TextList get_annotated_run_ids(const OptText& project_id = std::nullopt);
  std::int64_t count_annotated_runs(const OptText& exclude_run_id = std::nullopt);
  Rows get_annotation_chunk_run_counts(const TextList& chunk_hashes, const std::string& field,
                                       const std::string& source_version,
                                       const OptText& exclude_run_id = std::nullopt);
  Rows get_llm_call_chunk_source_rows(const std::string& run_id);
  Rows get_embedded_llm_nodes_for_run(const std::string& run_id);
  std::int64_t count_annotated_runs_for_project(const std::string& project_id);
  Rows get_annotated_llm_call_embedding_source_rows(const std::string& project_id);
  Rows get_annotated_embedding_node_rows(const std::string& project_id,
                                         const std::optional<TextList>& run_ids = std::nullopt);
  void replace_annotation_run_chunks(const std::string& run_id, const std::string& source_version, const Rows& rows);
  Rows get_labeled_annotated_run_rows(const std::string& project_id);
  void upsert_annotation_features(const std::string& run_id, const std::string& algorithm_version,
                                  const json::Value& features, double danger_score, double novelty_score,
                                  double interest_score, std::int64_t numeric_candidate_count);
  void clear_annotation_features_for_project(const std::string& project_id);
  void upsert_annotation_project_thresholds(const std::string& project_id, const json::Value& thresholds,
                                            std::int64_t annotated_run_count, std::int64_t failed_run_count);
  void upsert_annotation_project_classifier_state(const std::string& project_id, std::int64_t annotated_run_count,
                                                  std::int64_t failed_run_count);
  std::optional<Row> get_annotation_project_state(const std::string& project_id);
};

}  // namespace tarnel::storage

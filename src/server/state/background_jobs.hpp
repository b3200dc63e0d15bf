#pragma once
// Work that must never slow down a runner's call or a UI request: session
// summaries, LLM-call embeddings, the annotation jobs and the purge of deleted
// runs. Each job kind has its own pool, created on first use (each under its own
// creation lock) and dropped at shut-down; a later job starts a new one.
//
// The model-backed work (summaries, embeddings, annotation evaluation and trace
// summaries) is done by services that this build may not have: without one, a
// request queues nothing and returns false. Jobs never raise into their caller;
// failures are logged as warnings.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "storage/rows.hpp"

namespace tarnel::server {

class ServerState;
class WorkerPool;

inline constexpr std::int64_t kPurgeBatchSize = 200;
inline constexpr std::int64_t kDefaultAnnotationEmbeddingBackfillEagerLimit = 512;

// Embeddings of one call: retrieval input and output vectors (raw little-endian
// 32-bit floats), the model and the source-rules version.
struct LlmCallEmbeddings {
  std::optional<storage::Bytes> retrieval_input_embedding;
  std::optional<storage::Bytes> output_embedding;
  std::optional<std::string> embedding_model_id;
  std::optional<std::string> embedding_source_version;
};

// The model-backed services the jobs call. Empty members are not available.
struct ModelJobServices {
  // The summary of one side of a run's session ("input" or "output").
  std::function<std::string(const std::string& run_id, const std::string& kind, const std::string& value)>
      generate_session_io_summary;
  std::function<LlmCallEmbeddings(const std::string& retrieval_input, const std::string& output)>
      generate_llm_call_embeddings;
  std::function<void(const std::string& run_id)> evaluate_run_annotation;
  // Fills the whole-trace summary of an annotated run: reads the annotation,
  // builds the summary, and stores it only while the run is still annotated and
  // has none.
  std::function<void(const std::string& run_id)> cache_annotation_trace_summary;
};

// The store operations the purge uses; the storage facade's by default.
struct PurgeStore {
  std::function<storage::TextList(std::int64_t limit)> pending;
  std::function<storage::RowsById(const storage::TextList& run_ids)> scopes;
  std::function<std::int64_t(const storage::TextList& run_ids)> purge;
};
PurgeStore facade_purge_store();

// Queue run ids as a reassessment takes them: texts only, trimmed, non-empty,
// without the trigger run.
std::vector<std::string> clean_queue_run_ids(const json::Value& queue_run_ids, const std::string& trigger_run_id);

// A count of annotated runs that re-embeds: a positive power of two up to `limit`.
bool is_annotation_embedding_cadence_count(std::int64_t count, std::int64_t limit);
// Whether a refresh re-embeds for these counts (none: unknown).
bool should_recompute_annotation_embeddings(std::optional<std::int64_t> count, std::optional<std::int64_t> previous,
                                            std::int64_t limit);

class BackgroundJobs {
 public:
  BackgroundJobs(ServerState& state, PurgeStore purge_store);
  ~BackgroundJobs();

  void set_services(ModelJobServices services);

  // Each returns true when it queued a job.
  bool request_session_io_summary(const std::string& run_id, const std::string& kind, const std::string& value);
  bool request_llm_call_embeddings(const std::string& run_id, const std::string& node_uuid,
                                   const std::optional<std::string>& node_kind, const std::string& status,
                                   const std::optional<std::string>& retrieval_input,
                                   const std::optional<std::string>& output_json);
  // Force-flushes an active run first; that failure reaches the caller.
  bool request_annotation_evaluation(const std::string& run_id);
  bool request_annotation_trace_summary_cache(const std::string& run_id);

  // Queue reassessment and reference refresh. The annotation service that does
  // this work is not in this build: after validating their arguments these
  // queue nothing, set no marks and return false.
  bool request_annotation_queue_reassessment(const std::string& project_id, const std::string& new_annotated_run_id,
                                             bool mark_queued = true);
  bool request_reference_annotation_queue_reassessment(const std::string& project_id,
                                                       const std::string& trigger_run_id,
                                                       const json::Value& queue_run_ids, const std::string& event,
                                                       bool mark_queued = true);
  bool request_annotation_embedding_backfill(const std::string& project_id,
                                             std::optional<std::int64_t> annotated_run_count,
                                             std::optional<std::int64_t> previous_annotated_run_count);
  // Runs the refresh on the calling thread; throws storage::NotAvailableError
  // while the annotation service is not in this build.
  json::Value refresh_annotation_state(const std::string& project_id, std::optional<std::int64_t> annotated_run_count,
                                       std::optional<std::int64_t> previous_annotated_run_count);

  // Starts the purge worker unless one runs.
  void schedule_deleted_run_purge();
  bool purge_in_flight();

  // Force-flushes every active run, then shuts the pools down. Running jobs are
  // waited for only when _TARNEL_TESTING is set.
  void shutdown_background_workers();

 private:
  struct LazyPool {
    const char* name;
    std::size_t size;
    std::mutex creation_lock;  // leaf lock
    std::shared_ptr<WorkerPool> pool;
  };
  bool submit(LazyPool& pool, std::function<void()> job);
  void purge_pass();

  ServerState& state_;
  PurgeStore purge_store_;
  std::mutex services_mutex_;
  ModelJobServices services_;
  LazyPool summaries_{"tarnel-summary", 16, {}, nullptr};
  LazyPool embeddings_{"tarnel-embed", 16, {}, nullptr};
  LazyPool evaluation_{"tarnel-annot-ev", 2, {}, nullptr};
  LazyPool refresh_{"tarnel-annot-rf", 1, {}, nullptr};
  LazyPool trace_summaries_{"tarnel-annot-ts", 2, {}, nullptr};
  bool purge_in_flight_ = false;  // under the state lock
  std::vector<std::shared_ptr<WorkerPool>> retired_pools_;  // shut down without waiting
};

}  // namespace tarnel::server

/*
 * Moves slow work off the calling thread. A request with a model service behind it copies that
 * service's function under services_mutex_ and queues a lambda on the pool of its job kind, which
 * the first job creates. Summary and embedding jobs write their result into the active run if
 * there is one and otherwise into the store. The purge of deleted runs goes another way: one
 * background thread, guarded by a flag under the state lock, works through the pending ids in
 * batches. Shut-down flushes the active runs, then takes the pools out of their slots and stops
 * them without holding the creation locks.
 */
#include "server/state/background_jobs.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/unicode.hpp"
#include "server/push/push_hub.hpp"
#include "server/state/server_state.hpp"
#include "server/worker_pool.hpp"
#include "storage/database_manager.hpp"
#include "storage/errors.hpp"

namespace tarnel::server {
namespace {

std::string trimmed(const std::string& value) { return std::string(unicode::py_strip(value)); }

// A variable that is set but empty counts as unset. Any other value turns testing mode on, even
// "0".
bool testing_mode() {
  const char* value = std::getenv("_TARNEL_TESTING");
  return value != nullptr && *value != '\0';
}

}  // namespace

// storage::DB() is asked at each call, not while this table is built, so constructing
// BackgroundJobs does not touch the store.
PurgeStore facade_purge_store() {
  return {
      .pending = [](std::int64_t limit) { return storage::DB().get_run_ids_pending_purge(limit); },
      .scopes = [](const storage::TextList& run_ids) { return storage::DB().get_run_scopes(run_ids); },
      .purge = [](const storage::TextList& run_ids) { return storage::DB().purge_runs_by_ids(run_ids); },
  };
}

// Order and duplicates are kept, and anything but an array gives an empty list. With trigger "b ",
// the array [" a ", 7, "", "b", "a"] becomes ["a", "a"].
std::vector<std::string> clean_queue_run_ids(const json::Value& queue_run_ids, const std::string& trigger_run_id) {
  std::vector<std::string> cleaned;
  if (!queue_run_ids.is_array()) return cleaned;
  const std::string trigger = trimmed(trigger_run_id);
  for (const auto& value : queue_run_ids) {
    if (!value.is_string()) continue;
    std::string id = trimmed(value.get<std::string>());
    if (id.empty() || id == trigger) continue;
    cleaned.push_back(std::move(id));
  }
  return cleaned;
}

// count & (count - 1) clears the lowest set bit, which leaves zero only for a power of two: 8 & 7
// is 0, 6 & 5 is 4. The test for count > 0 has to come first, since 0 would pass the bit test as
// well. With a limit of 512, 512 still counts and 1024 does not.
bool is_annotation_embedding_cadence_count(std::int64_t count, std::int64_t limit) {
  return count > 0 && (count & (count - 1)) == 0 && count <= limit;
}

// An unknown count re-embeds, as nothing shows that it can be skipped. Otherwise a step onto a
// cadence count or down from one does: 7 to 8 and 8 to 7 both re-embed, while 8 to 9 and 7 to 6 do
// not.
bool should_recompute_annotation_embeddings(std::optional<std::int64_t> count, std::optional<std::int64_t> previous,
                                            std::int64_t limit) {
  if (!count) return true;
  if (is_annotation_embedding_cadence_count(*count, limit)) return true;
  return previous && *previous > *count && is_annotation_embedding_cadence_count(*previous, limit);
}

BackgroundJobs::BackgroundJobs(ServerState& state, PurgeStore purge_store)
    : state_(state), purge_store_(std::move(purge_store)) {}

// Jobs capture `this`, so pools still in their slots are shut down with waiting before the members
// go. After shutdown_background_workers the slots are empty, unless a later job filled one again.
BackgroundJobs::~BackgroundJobs() {
  for (LazyPool* lazy : {&summaries_, &embeddings_, &evaluation_, &refresh_, &trace_summaries_}) {
    std::lock_guard lock(lazy->creation_lock);
    if (lazy->pool) lazy->pool->shutdown(true);
  }
}

// A job already queued keeps the function it copied; only requests made after this call see the
// new services.
void BackgroundJobs::set_services(ModelJobServices services) {
  std::lock_guard lock(services_mutex_);
  services_ = std::move(services);
}

bool BackgroundJobs::submit(LazyPool& lazy, std::function<void()> job) {
  std::shared_ptr<WorkerPool> pool;
  {
    // Check and creation share one lock, so two first jobs cannot build two pools. The local
    // shared_ptr keeps the pool alive if shut-down empties the slot before the submit below.
    std::lock_guard lock(lazy.creation_lock);
    if (!lazy.pool) lazy.pool = std::make_shared<WorkerPool>(lazy.name, lazy.size, state_.logger());
    pool = lazy.pool;
  }
  return pool->submit(std::move(job));
}

// Returns true once the job is queued, which says nothing about its outcome. The kind is checked
// inside the job, so an unsupported one is queued and then only logged.
bool BackgroundJobs::request_session_io_summary(const std::string& run_id, const std::string& kind,
                                                const std::string& value) {
  decltype(services_.generate_session_io_summary) summarize;
  {
    // The function is copied so that the model call later runs without this lock and set_services
    // never waits for a model.
    std::lock_guard lock(services_mutex_);
    summarize = services_.generate_session_io_summary;
  }
  if (!summarize) return false;  // no summary service in this build
  const auto scope = state_.get_active_scope(run_id);
  std::optional<std::string> project_id;
  // Read now, while the run is likely still in memory; it may have ended by the time the job runs.
  // A null project leaves this empty, and the job then asks the store.
  if (scope && (*scope)["project_id"].is_string()) project_id = (*scope)["project_id"].get<std::string>();
  const auto logger = state_.logger();
  const bool queued = submit(summaries_, [this, summarize, run_id, kind, value, project_id, logger] {
    if (kind != "input" && kind != "output") {
      if (logger) logger->warn("Skipping session summary for unsupported kind={}", kind);
      return;
    }
    try {
      const std::string summary = summarize(run_id, kind, value);
      bool stored = false;
      // The outer optional tells whether the run is active, the inner bool whether `value` is
      // still its current text. Only a run that is not active falls through to the store; a false
      // from the active run means the summary is outdated and is dropped.
      if (const auto active = state_.update_active_session_io_summary_if_current(run_id, kind, value, summary)) {
        stored = *active;
      } else {
        stored = storage::DB().update_run_session_io_summary_if_current(run_id, kind, value, summary);
      }
      // Nothing changed, so no client needs to reload its lists.
      if (!stored) return;
      state_.push().notify_run_list_changed();
      std::optional<std::string> project = project_id;
      if (!project) {
        if (const auto stored_scope = storage::DB().get_run_scope(run_id)) project = storage::row_text(*stored_scope, "project_id");
      }
      if (project && !project->empty()) state_.push().notify_annotation_list_changed(*project);
    } catch (const std::exception& e) {
      if (logger) logger->warn("Session {} summary job failed for run {}: {}", kind, run_id, e.what());
    }
  });
  if (!queued && logger) logger->warn("Could not queue session {} summary for run {}: {}", kind, run_id, "pool is shutting down");
  return queued;
}

// Takes only a successful "llm" node with something to embed: a retrieval input that is more than
// whitespace, or a non-empty output. An absent node kind compares unequal to "llm" and is refused
// too.
bool BackgroundJobs::request_llm_call_embeddings(const std::string& run_id, const std::string& node_uuid,
                                                 const std::optional<std::string>& node_kind,
                                                 const std::string& status,
                                                 const std::optional<std::string>& retrieval_input,
                                                 const std::optional<std::string>& output_json) {
  if (node_kind != "llm" || status != "success") return false;
  const bool has_retrieval = retrieval_input && !trimmed(*retrieval_input).empty();
  const bool has_output = output_json && !output_json->empty();
  if (!has_retrieval && !has_output) return false;
  decltype(services_.generate_llm_call_embeddings) embed;
  {
    std::lock_guard lock(services_mutex_);
    embed = services_.generate_llm_call_embeddings;
  }
  if (!embed) return false;  // no embedding service in this build
  // Absent texts become empty strings here and again in the job's comparison, so an absent text
  // and an empty one count as the same.
  const std::string retrieval_text = retrieval_input.value_or("");
  const std::string output_text = output_json.value_or("");
  const auto logger = state_.logger();
  const bool queued = submit(embeddings_, [this, embed, run_id, node_uuid, retrieval_text, output_text, logger] {
    try {
      LlmCallEmbeddings result = embed(retrieval_text, output_text);
      // A call finalized again while the vectors were computed gets new ones from
      // its own job; these would be stale.
      bool current = true;
      {
        // find_call returns a pointer into the run's state, so the lock is held until both texts
        // have been compared.
        auto lock = state_.lock();
        if (const auto active = state_.get_active_run(run_id)) {
          if (const ActiveLlmCall* call = active->find_call(node_uuid)) {
            current = call->retrieval_input.value_or("") == retrieval_text && call->output_json.value_or("") == output_text;
          }
        }
      }
      if (!current) return;
      // False when the run is no longer active or does not take the update; the vectors then go to
      // the store row.
      if (!state_.update_active_llm_call_embeddings(run_id, node_uuid, result.retrieval_input_embedding,
                                                    result.output_embedding, result.embedding_model_id,
                                                    result.embedding_source_version)) {
        storage::DB().update_llm_call_embeddings(
            run_id, node_uuid,
            {.retrieval_input_embedding = result.retrieval_input_embedding,
             .output_embedding = result.output_embedding,
             .embedding_model_id = result.embedding_model_id,
             .embedding_source_version = result.embedding_source_version});
      }
    } catch (const std::exception& e) {
      if (logger) logger->warn("LLM-call embedding job failed for run {} node {}: {}", run_id, node_uuid, e.what());
    }
  });
  if (!queued && logger) {
    logger->warn("Could not queue LLM-call embeddings for run {} node {}: {}", run_id, node_uuid, "pool is shutting down");
  }
  return queued;
}

// The service gets only the run id, so an active run is flushed first for what it has in memory to
// be in the store. The flush runs on the calling thread and may wait there, but only after the
// check that a service exists.
bool BackgroundJobs::request_annotation_evaluation(const std::string& run_id_raw) {
  const std::string run_id = trimmed(run_id_raw);
  if (run_id.empty()) return false;
  decltype(services_.evaluate_run_annotation) evaluate;
  {
    std::lock_guard lock(services_mutex_);
    evaluate = services_.evaluate_run_annotation;
  }
  if (!evaluate) return false;  // no annotation service in this build
  if (state_.has_active_run(run_id)) state_.force_flush_active_run(run_id);
  const auto logger = state_.logger();
  const bool queued = submit(evaluation_, [evaluate, run_id, logger] {
    try {
      evaluate(run_id);
    } catch (const std::exception& e) {
      if (logger) logger->warn("Annotation evaluation job failed for run {}: {}", run_id, e.what());
    }
  });
  if (!queued && logger) logger->warn("Could not queue annotation evaluation for run {}: {}", run_id, "pool is shutting down");
  return queued;
}

// Takes the same path as the evaluation request, but on its own pool and without a forced flush
// before it.
bool BackgroundJobs::request_annotation_trace_summary_cache(const std::string& run_id_raw) {
  const std::string run_id = trimmed(run_id_raw);
  if (run_id.empty()) return false;
  decltype(services_.cache_annotation_trace_summary) build;
  {
    std::lock_guard lock(services_mutex_);
    build = services_.cache_annotation_trace_summary;
  }
  if (!build) return false;  // no trace-summary service in this build
  const auto logger = state_.logger();
  const bool queued = submit(trace_summaries_, [build, run_id, logger] {
    try {
      build(run_id);
    } catch (const std::exception& e) {
      if (logger) logger->warn("Annotation trace summary cache failed for run {}: {}", run_id, e.what());
    }
  });
  if (!queued && logger) {
    logger->warn("Could not queue annotation trace summary cache for run {}: {}", run_id, "pool is shutting down");
  }
  return queued;
}

// ---- Queue reassessment and reference refresh ----

bool BackgroundJobs::request_annotation_queue_reassessment(const std::string& project_id,
                                                           const std::string& new_annotated_run_id, bool) {
  if (trimmed(project_id).empty() || trimmed(new_annotated_run_id).empty()) return false;
  return false;  // no annotation service in this build
}

bool BackgroundJobs::request_reference_annotation_queue_reassessment(const std::string& project_id,
                                                                     const std::string& trigger_run_id,
                                                                     const json::Value& queue_run_ids,
                                                                     const std::string&, bool) {
  if (trimmed(project_id).empty() || trimmed(trigger_run_id).empty()) return false;
  if (clean_queue_run_ids(queue_run_ids, trigger_run_id).empty()) return false;
  return false;  // no annotation service in this build
}

bool BackgroundJobs::request_annotation_embedding_backfill(const std::string& project_id, std::optional<std::int64_t>,
                                                           std::optional<std::int64_t>) {
  if (trimmed(project_id).empty()) return false;
  return false;  // no annotation service in this build
}

json::Value BackgroundJobs::refresh_annotation_state(const std::string& project_id, std::optional<std::int64_t>,
                                                     std::optional<std::int64_t>) {
  throw storage::NotAvailableError("Annotation refresh for project " + project_id + " is not available in this build");
}

// ---- Deleted-run purge ----

bool BackgroundJobs::purge_in_flight() {
  auto lock = state_.lock();
  return purge_in_flight_;
}

// The flag is tested and set under one hold of the lock, so two callers cannot both start a
// worker. A call during a pass adds nothing: the pass reads the pending list again after each
// batch.
void BackgroundJobs::schedule_deleted_run_purge() {
  {
    auto lock = state_.lock();
    if (purge_in_flight_) return;
    purge_in_flight_ = true;
  }
  state_.run_in_background([this] { purge_pass(); }, "deleted-run-purge");
}

// Works until the store reports nothing pending: 450 runs go as 200, 200 and 50, and a fourth,
// empty read ends the loop. This relies on `purge` taking its batch off the pending list.
void BackgroundJobs::purge_pass() {
  const auto logger = state_.logger();
  try {
    while (true) {
      const storage::TextList batch = purge_store_.pending(kPurgeBatchSize);
      if (batch.empty()) break;
      // The scopes are read before the purge, which may remove the rows that name the projects.
      // The set makes it one notification per project and batch, however many of its runs go.
      std::set<std::string> projects;
      for (const auto& [run_id, scope] : purge_store_.scopes(batch)) {
        if (const auto project = storage::row_text(scope, "project_id"); project && !project->empty()) {
          projects.insert(*project);
        }
      }
      const std::int64_t purged = purge_store_.purge(batch);
      if (logger) logger->info("purged_runs count={}", purged);
      // Annotated-run counts and the embedding refresh they drive belong to the
      // annotation service, which this build does not have; the lists still change.
      for (const auto& project : projects) state_.push().notify_annotation_list_changed(project);
    }
  } catch (const std::exception& e) {
    if (logger) logger->error("Deleted-run purge failed\n{}", e.what());
  }
  // Reached after a failure too, so a failed pass does not block the next one. Runs it did not get
  // to wait for the next schedule call.
  auto lock = state_.lock();
  purge_in_flight_ = false;
}

// ---- Shut-down ----

void BackgroundJobs::shutdown_background_workers() {
  // Comes before the pools stop, so what the runs hold in memory is written first. Failed flushes
  // are logged inside and do not keep the pools from shutting down.
  state_.force_flush_all_active_runs();
  std::vector<std::shared_ptr<WorkerPool>> taken;
  for (LazyPool* lazy : {&summaries_, &embeddings_, &evaluation_, &refresh_, &trace_summaries_}) {
    std::lock_guard lock(lazy->creation_lock);
    // Only the move happens under the creation lock; stopping a pool can take long, and a submit
    // must not wait for that.
    if (lazy->pool) taken.push_back(std::move(lazy->pool));
    lazy->pool.reset();
  }
  const bool wait = testing_mode();
  for (const auto& pool : taken) {
    // Queued jobs are cancelled in every mode; testing only waits for the running ones.
    pool->discard_queued();
    pool->shutdown(wait);
    // Without waiting, running jobs still use the pool object: keep it alive.
    if (!wait) {
      // retired_pools_ has no lock of its own and borrows services_mutex_.
      std::lock_guard lock(services_mutex_);
      retired_pools_.push_back(pool);
    }
  }
}

}  // namespace tarnel::server

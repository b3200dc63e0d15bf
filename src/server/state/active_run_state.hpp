#pragma once
// The live state of one run while it is recorded: graph, log, metrics, session
// I/O, LLM calls and prior retrievals, with incremental dirty tracking.
//
// Every mutation marks what it changed and stamps it with a new value of the
// run's change counter. A flush copies the dirty parts (`snapshot`), writes them
// outside the state lock, and then clears only the stamps and call versions that
// did not move meanwhile (`clear_dirty_versions`): a change that lands during a
// write stays dirty and goes out with the next flush.
//
// Not thread-safe: ServerState's state lock guards every access.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "common/metrics.hpp"
#include "server/graph/live_run_graph.hpp"
#include "server/state/active_llm_call.hpp"
#include "storage/active_run_snapshot.hpp"
#include "storage/prior_retrieval_record.hpp"
#include "storage/row_time.hpp"
#include "storage/run_graph.hpp"

namespace tarnel::server {

// A rejected mutation (repeated metric, conflicting metric kind, unknown session
// I/O kind, unknown call without input, repeated prior metadata). The state is
// unchanged.
struct ActiveRunError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline constexpr const char* kRunRunning = "running";
inline constexpr const char* kRunFinished = "finished";
inline constexpr const char* kDefaultRunNotes = "Take notes.";

// Seconds on the monotonic clock (runtime accounting).
double monotonic_seconds();

// What a run attempt starts with.
struct ActiveRunInit {
  std::string run_id;
  std::optional<std::string> name;
  storage::RunTimestamp timestamp;
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  json::Value environment = json::Value::object();  // already masked by registration
  std::optional<std::string> project_id;
  std::optional<std::string> user_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> project_root;
  std::optional<json::Value> code_version;
  std::map<std::string, std::string> metric_kinds;  // the project's known kinds
  std::optional<double> runtime_started_at;         // monotonic_seconds() reading
};

// The fields of a finalize; every member left empty keeps the stored value
// (status and error are always set).
struct FinalizeCall {
  std::string node_uuid;
  std::optional<std::string> api_type;
  std::optional<std::string> input_json;
  std::optional<std::string> output_json;
  std::string status;
  std::optional<double> latency_seconds;
  std::optional<std::string> error_json;
  std::optional<std::string> stack_trace;
  std::optional<std::string> node_kind;
  std::optional<std::string> prompt_suffix_json;
  std::optional<std::string> retrieval_input;
  bool clear_output = false;
  std::optional<std::string> model_provider;
};

// The fields of a prepare.
struct PreparedCallFields {
  std::string node_uuid;
  std::string input_json;
  std::string api_type;
  std::optional<std::string> stack_trace;
  std::optional<std::string> node_kind;
  std::string prompt_suffix_json = "[]";
  std::optional<std::string> retrieval_input;
  std::optional<std::string> label;  // display label derived from the input
};

class ActiveRunState {
 public:
  explicit ActiveRunState(ActiveRunInit init);

  // ---- Fields (read freely under the state lock) ----
  std::string run_id;
  std::optional<std::string> name;
  storage::RunTimestamp timestamp;
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  json::Value environment;
  std::optional<std::string> project_id;
  std::optional<std::string> user_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> project_root;
  std::optional<json::Value> code_version;
  // Shared with ServerState's live-graph index: the same object. It keeps its
  // uuid and edge indexes, so inserting a node costs the same at any size.
  std::shared_ptr<graph::LiveRunGraph> graph = std::make_shared<graph::LiveRunGraph>();
  std::string status = kRunRunning;
  // Set by the run's ending, under ServerState's lock, before its last rounds of
  // writes: from then on it takes no change from its agent, only a user
  // interface's metadata edits, which those rounds write.
  bool closed = false;
  std::optional<double> runtime_started_at;
  std::optional<double> runtime_seconds;
  std::optional<double> active_runtime_seconds;
  std::string log;
  json::Value custom_metrics = json::Value::object();
  std::map<std::string, std::string> metric_kinds;
  std::optional<bool> thumb_label;
  std::optional<std::string> notes = std::string(kDefaultRunNotes);
  std::optional<std::string> session_input;
  std::optional<std::string> session_input_summary;
  std::optional<std::string> session_output;
  std::optional<std::string> session_output_summary;
  json::Value tags = json::Value::array();
  // When the last store write of this run began; paces the background flush.
  // A run never written is due at once: the clock's zero is the machine's boot,
  // which may lie less than one flush interval back.
  std::chrono::steady_clock::time_point last_flush_write = std::chrono::steady_clock::time_point::min();
  // Background writes that failed in a row; spaces out the next try.
  int failed_background_writes = 0;

  // ---- Dirty tracking ----
  void mark_dirty(std::initializer_list<const char*> kinds);
  void mark_dirty(const std::vector<std::string>& kinds);
  bool dirty() const { return !dirty_versions_.empty(); }
  void mark_llm_call_dirty(const std::string& node_uuid);
  void mark_prior_retrieval_dirty(const std::string& node_uuid);
  // Null when nothing is dirty. The graph, log and metrics are copied only when
  // their kind is dirty (the store writes nothing else of them).
  std::optional<storage::ActiveRunSnapshot> snapshot() const;
  // The mark-clean rule, after the store accepted `flushed`.
  void clear_dirty_versions(const storage::ActiveRunSnapshot& flushed);
  std::int64_t version() const { return version_; }
  const std::map<std::string, std::int64_t>& dirty_versions() const { return dirty_versions_; }

  // ---- Graph ----
  // The one way nodes and edges join the live graph: applies `change` and marks
  // "graph".
  void change_graph(const std::function<void(graph::LiveRunGraph&)>& change);

  // ---- Runtime (seconds, or none when there is nothing to measure) ----
  std::optional<double> live_runtime_seconds() const;
  std::optional<double> checkpoint_runtime();
  std::optional<double> finalize_runtime();
  std::optional<double> interrupt_runtime();

  // ---- Log, metrics, session I/O ----
  void append_log(const std::string& chunk);
  void replace_log(std::string text);
  // All metrics after the merge. Throws ActiveRunError (nothing changed) for a
  // repeated key or a kind that differs from the project's kind.
  json::Value add_metrics(const metrics::MetricMap& values);
  // kind "input" or "output"; throws ActiveRunError otherwise.
  void update_session_io(const std::string& kind, std::optional<std::string> value);
  bool update_session_io_summary_if_current(const std::string& kind, const std::string& source_value,
                                            const std::string& summary);

  // ---- LLM calls ----
  const ActiveLlmCall& record_prepared_call(PreparedCallFields fields);
  // Throws ActiveRunError "Cannot finalize unknown LLM call without input: ..."
  const ActiveLlmCall& finalize_call(const FinalizeCall& fields);
  bool update_llm_call_embeddings(const std::string& node_uuid, std::optional<storage::Bytes> retrieval_input_embedding,
                                  std::optional<storage::Bytes> output_embedding,
                                  std::optional<std::string> embedding_model_id,
                                  std::optional<std::string> embedding_source_version);
  bool apply_annotation_focus_diff(const std::set<std::string>& focused_node_uuids);
  const ActiveLlmCall* find_call(const std::string& node_uuid) const;
  // In the order the calls were first recorded.
  const std::vector<std::string>& call_order() const { return call_order_; }

  // ---- Prior retrievals ----
  // Throws ActiveRunError when the node already has a record.
  const storage::PriorRetrievalRecord& record_prior_metadata(const std::string& node_uuid, const json::Value& payload);
  const storage::PriorRetrievalRecord* find_prior_retrieval(const std::string& node_uuid) const;
  const std::map<std::string, storage::PriorRetrievalRecord>& prior_retrievals() const { return prior_retrievals_; }

  // ---- Rows ----
  json::Value to_run_row() const;
  json::Value to_detail_row() const;

 private:
  std::map<std::string, ActiveLlmCall> llm_calls_;
  std::vector<std::string> call_order_;
  // A uuid's counter only grows, also across a replacing prepare.
  std::map<std::string, std::int64_t> call_versions_;
  std::map<std::string, storage::PriorRetrievalRecord> prior_retrievals_;
  std::set<storage::PriorAppliedLink> dirty_priors_applied_;
  std::int64_t version_ = 0;
  std::map<std::string, std::int64_t> dirty_versions_;
  std::set<std::string> dirty_llm_call_uuids_;
  std::set<std::string> dirty_prior_retrieval_uuids_;
  std::map<std::string, std::int64_t> prior_retrieval_versions_;
};

// A run's creation time in ISO 8601: a zoned time with its offset ("+00:00" for
// UTC), a naive one without; a text unchanged; none as null.
json::Value iso_timestamp_value(const storage::RunTimestamp& timestamp);

}  // namespace tarnel::server

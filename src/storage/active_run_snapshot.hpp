#pragma once
// The copy of an active run's state that one flush writes to the store. The run
// server takes it under its state lock; the store writes only the kinds named in
// `dirty_versions`, outside that lock.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "storage/prior_retrieval_record.hpp"
#include "storage/rows.hpp"
#include "storage/run_graph.hpp"

namespace tarnel::storage {

// The dirty kinds of an active run.
namespace dirty_kind {
inline constexpr const char* kMetadata = "metadata";
inline constexpr const char* kGraph = "graph";
inline constexpr const char* kRuntime = "runtime";
inline constexpr const char* kLog = "log";
inline constexpr const char* kMetrics = "metrics";
inline constexpr const char* kSessionIo = "session_io";
inline constexpr const char* kLlmCalls = "llm_calls";
inline constexpr const char* kPriorRetrievals = "prior_retrievals";
}  // namespace dirty_kind

// One pending link of an applied prior to a call.
struct PriorAppliedLink {
  std::string prior_id;
  std::string run_id;
  std::string node_uuid;

  auto operator<=>(const PriorAppliedLink&) const = default;
};

struct ActiveRunSnapshot {
  std::string run_id;
  std::optional<std::string> project_id;
  RunGraph graph;
  std::string log;
  json::Value custom_metrics = json::Value::object();  // metric key -> boolean, integer or real
  std::optional<std::string> session_input;
  std::optional<std::string> session_output;
  std::optional<std::string> session_input_summary;
  std::optional<std::string> session_output_summary;
  std::optional<double> runtime_seconds;         // final runtime, once the run finished
  std::optional<double> active_runtime_seconds;  // last checkpoint of an unfinished attempt
  std::optional<std::string> name;
  std::optional<bool> thumb_label;
  std::optional<std::string> notes;
  // LLM-call rows (the 27-key row of an active call) of the dirty calls. Payload
  // texts are whole here; the flush puts large-string references in.
  Rows llm_calls;
  std::vector<PriorRetrievalRecord> prior_retrievals;  // dirty retrieval records
  std::vector<PriorAppliedLink> priors_applied;        // pending links, sorted
  std::map<std::string, std::string> metric_kinds;     // metric key -> "bool", "int" or "float"
  std::map<std::string, std::int64_t> dirty_versions;  // dirty kind -> stamp
  std::map<std::string, std::int64_t> dirty_llm_call_versions;
  std::map<std::string, std::int64_t> dirty_prior_retrieval_versions;

  std::set<std::string> dirty_kinds() const {
    std::set<std::string> kinds;
    for (const auto& [kind, stamp] : dirty_versions) kinds.insert(kind);
    return kinds;
  }
  bool is_dirty(const char* kind) const { return dirty_versions.contains(kind); }
};

}  // namespace tarnel::storage

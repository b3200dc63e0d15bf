// The flush of an active run's snapshot (RunsMixin::flush_active_run_snapshot).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "common/metrics.hpp"
#include "common/unicode.hpp"
#include "storage/blob_store.hpp"
#include "storage/runs_mixin.hpp"
#include "storage/main_server_log.hpp"

namespace tarnel::storage {

namespace {

// Turns a negative duration into zero: -0.25 gives 0.0, while 3.5 stays as it is.
double at_least_zero(double seconds) { return seconds < 0.0 ? 0.0 : seconds; }

// Absent text becomes an explicit null, so the key is still present in the row.
json::Value optional_text(const OptText& text) { return text ? json::Value(*text) : json::Value(nullptr); }

// False for a missing key, a null and any other non-string, so callers may take a string reference
// afterwards without a type error.
bool has_text(const Row& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string();
}

// A call row as stored: sizes of the whole payloads, then the payloads referenced.
Row stored_call_row(Row row) {
  for (const auto& [payload, size] : {std::pair{"input_json", "input_size"}, std::pair{"output_json", "output_size"}}) {
    if (!has_text(row, payload)) continue;
    // Taken out first: adding the size key may move the row's members.
    std::string text = std::move(row[payload].get_ref<std::string&>());
    // Measured before externalize, which may put a reference in place of the text. A size already
    // in the row is kept.
    if (!row_has_value(row, size)) row[size] = static_cast<std::int64_t>(unicode::length(text));
    row[payload] = externalize(text);
  }
  // Overwritten payloads are externalized too, but get no size key.
  for (const char* overwrite : {"overwritten_input", "overwritten_output"}) {
    if (has_text(row, overwrite)) row[overwrite] = externalize(row[overwrite].get_ref<const std::string&>());
  }
  return row;
}

// Collects the run's changed columns. Kinds that are not dirty add no key, so their columns take
// no part in the update; a null, by contrast, is sent as a value.
json::Value run_fields(const ActiveRunSnapshot& snapshot) {
  json::Value fields = json::Value::object();
  if (snapshot.is_dirty(dirty_kind::kMetadata)) {
    if (snapshot.name) fields["name"] = *snapshot.name;
    // Sent even when unset, as null, so that a label taken away reaches the store. An unset name
    // or unset notes are left out instead.
    fields["thumb_label"] = snapshot.thumb_label ? json::Value(*snapshot.thumb_label) : json::Value(nullptr);
    if (snapshot.notes) fields["notes"] = *snapshot.notes;
  }
  if (snapshot.is_dirty(dirty_kind::kGraph)) {
    fields["graph_topology_json"] = externalize(snapshot.graph.to_json_string());
  }
  if (snapshot.is_dirty(dirty_kind::kRuntime)) {
    // A final runtime replaces the checkpoint: with runtime 12.5 and active runtime 10.0, the
    // fields hold 12.5 and null. Without a final runtime only the active key is written, and
    // runtime_seconds is left out.
    if (snapshot.runtime_seconds) {
      fields["runtime_seconds"] = at_least_zero(*snapshot.runtime_seconds);
      fields["active_runtime_seconds"] = nullptr;
    } else {
      fields["active_runtime_seconds"] = snapshot.active_runtime_seconds
                                             ? json::Value(at_least_zero(*snapshot.active_runtime_seconds))
                                             : json::Value(nullptr);
    }
  }
  if (snapshot.is_dirty(dirty_kind::kLog)) fields["log_text"] = snapshot.log;
  if (snapshot.is_dirty(dirty_kind::kSessionIo)) {
    if (snapshot.session_input) {
      fields["session_input"] = *snapshot.session_input;
      // The source text is written only together with its summary, so the stored pair belongs
      // together. An input without a summary sets session_input alone and leaves both other keys
      // out.
      if (snapshot.session_input_summary) {
        fields["session_input_summary"] = *snapshot.session_input_summary;
        fields["source_session_input"] = *snapshot.session_input;
      }
    }
    if (snapshot.session_output) {
      fields["session_output"] = *snapshot.session_output;
      if (snapshot.session_output_summary) {
        fields["session_output_summary"] = *snapshot.session_output_summary;
        fields["source_session_output"] = *snapshot.session_output;
      }
    }
  }
  return fields;
}

// Fills the one value slot that fits the metric's kind and leaves the other two empty. The value
// true gives kind "bool" with bool_value 1; the integer 7 gives kind "int" with int_value 7.
RunMetricValueRow metric_value_row(const ActiveRunSnapshot& snapshot, const std::string& key,
                                   const json::Value& value) {
  RunMetricValueRow row{snapshot.run_id, snapshot.project_id, key, "", std::nullopt, std::nullopt, std::nullopt};
  switch (metrics::get_metric_kind(value)) {
    case metrics::MetricKind::Bool:
      row.metric_kind = "bool";
      row.bool_value = value.get<bool>() ? 1 : 0;
      break;
    case metrics::MetricKind::Int:
      row.metric_kind = "int";
      row.int_value = value.get<std::int64_t>();
      break;
    case metrics::MetricKind::Float:
      row.metric_kind = "float";
      row.float_value = value.get<double>();
      break;
  }
  return row;
}

// Lists and objects are stored as JSON text within the row. A missing injection anchor becomes a
// real null, not the text "null".
Row retrieval_row(const PriorRetrievalRecord& record) {
  json::Value inherited = json::Value::array();
  for (const auto& prior_id : record.inherited_prior_ids) inherited.push_back(prior_id);
  return {
      {"retrieval_id", record.retrieval_id},
      {"run_id", record.run_id},
      {"node_uuid", record.node_uuid},
      {"inherited_prior_ids_json", json::dumps(inherited)},
      {"retrieved_priors_json", json::dumps(record.retrieved_priors)},
      {"applied_priors_json", json::dumps(record.applied_priors)},
      {"rendered_priors_block", record.rendered_priors_block},
      {"injection_anchor_json",
       record.injection_anchor ? json::Value(json::dumps(*record.injection_anchor)) : json::Value(nullptr)},
      {"model", optional_text(record.model)},
      {"latency_tier", record.latency_tier},
      {"retrieval_latency_ms",
       record.retrieval_latency_ms ? json::Value(*record.retrieval_latency_ms) : json::Value(nullptr)},
      {"retrieval_status", record.retrieval_status},
      {"warning_message", optional_text(record.warning_message)},
      {"error_message", optional_text(record.error_message)},
      {"created_at", optional_text(record.created_at)},
  };
}

// Milliseconds of each timed storage call, by name (kept sorted for the log line).
class FlushTimings {
 public:
  template <class Write>
  void time(const char* name, Write&& write) {
    // The steady clock never goes back, so a change of the system time cannot distort a duration.
    const auto start = std::chrono::steady_clock::now();
    write();
    // Reached only if the write returns: an exception passes straight to the caller and leaves no
    // timing. A second call under the same name would replace the first figure.
    timings_[name] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  void log(const std::string& run_id) const {
    // A flush that made no timed call writes no line. Otherwise the line reads like "flush_kinds
    // run=r1 llm_calls_ms=12 metrics_ms=2", where 2 may stand for 2.5 milliseconds.
    if (timings_.empty()) return;
    auto logger = main_server_logger();
    if (!logger) return;
    std::string line = "flush_kinds run=" + run_id;
    for (const auto& [name, milliseconds] : timings_) {
      // Rounded half to even, as the line has always been written.
      line += " " + name + "_ms=" + std::to_string(static_cast<long long>(std::nearbyint(milliseconds)));
    }
    logger->info(line);
  }

 private:
  std::map<std::string, double> timings_;
};

}  // namespace

// Writes each dirty kind in a fixed order: call rows, run fields, metrics, then retrievals. An
// exception in one step leaves the later ones unrun, the log line included. The snapshot is const,
// so its dirty stamps are unchanged afterwards.
void RunsMixin::flush_active_run_snapshot(const ActiveRunSnapshot& snapshot) {
  const std::string& run_id = snapshot.run_id;
  FlushTimings timings;

  // Call rows go first: a stored graph never names a node whose row is missing.
  if (snapshot.is_dirty(dirty_kind::kLlmCalls) && !snapshot.llm_calls.empty()) {
    Rows rows;
    rows.reserve(snapshot.llm_calls.size());
    // Copies each row, since stored_call_row moves payloads out of its argument and the snapshot
    // must keep them.
    for (const Row& row : snapshot.llm_calls) rows.push_back(stored_call_row(row));
    timings.time("llm_calls", [&] { backend()->upsert_llm_call_snapshots_query(rows); });
  }

  const json::Value fields = run_fields(snapshot);
  // Empty when, for instance, only calls are dirty, or when session I/O is dirty but has neither
  // text; then no update is sent.
  if (!fields.empty()) {
    timings.time("run_fields", [&] { backend()->update_run_fields_query(fields, run_id); });
  }

  if (snapshot.is_dirty(dirty_kind::kMetrics)) {
    // There is no check for an empty set: if the metrics are dirty but none are left, the store is
    // still called, with no value rows.
    std::vector<RunMetricValueRow> metric_rows;
    for (const auto& [key, value] : snapshot.custom_metrics.items()) {
      metric_rows.push_back(metric_value_row(snapshot, key, value));
    }
    std::vector<ProjectMetricKindRow> kind_rows;
    // Metric kinds are recorded per project, so a run without one sends none.
    if (snapshot.project_id) {
      for (const auto& [key, kind] : snapshot.metric_kinds) kind_rows.push_back({*snapshot.project_id, key, kind});
    }
    // Sorted keys make the text independent of the order in which the metrics were added.
    const std::string metrics_json = json::dumps(snapshot.custom_metrics, json::form_sorted());
    timings.time("metrics",
                 [&] { backend()->persist_run_metrics_query(run_id, metrics_json, metric_rows, kind_rows); });
  }

  if (snapshot.is_dirty(dirty_kind::kPriorRetrievals)) {
    timings.time("prior_retrievals", [&] {
      if (!snapshot.prior_retrievals.empty()) {
        Rows rows;
        for (const auto& record : snapshot.prior_retrievals) rows.push_back(retrieval_row(record));
        backend()->add_prior_retrievals_query(rows);
      }
      // Applied priors grouped by call, in the order the calls first appear.
      std::vector<std::pair<std::pair<std::string, std::string>, TextList>> groups;
      // The links p1 to call a, p2 to call b and p3 to call a, all in one run, become two groups:
      // a with p1 and p3, then b with p2. Links of one call need not be neighbours, hence the
      // search through all groups.
      for (const auto& link : snapshot.priors_applied) {
        auto key = std::pair{link.run_id, link.node_uuid};
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& group) { return group.first == key; });
        // The iterator is taken from insert because growing the vector may invalidate older ones.
        if (it == groups.end()) it = groups.insert(groups.end(), {std::move(key), {}});
        it->second.push_back(link.prior_id);
      }
      for (const auto& [call, prior_ids] : groups) {
        backend()->add_priors_applied_query(prior_ids, call.first, call.second, snapshot.project_id);
      }
    });
  }

  timings.log(run_id);
}

}  // namespace tarnel::storage

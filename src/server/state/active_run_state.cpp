/*
 * Holds a run's live data in memory and hands changed parts to a flush. Prepares and finalizes
 * fill a map of calls keyed by node uuid, and prior metadata fills a second map; both stamp the
 * entry and its kind as dirty. A snapshot copies what is dirty, and clearing compares its stamps
 * with the current ones to decide what is now clean. The log, metric, session and runtime methods
 * only set fields, so their caller must also call mark_dirty with the right kind, or no flush is
 * triggered by them. The row builders read the same fields directly, flushed or not.
 */
#include "server/state/active_run_state.hpp"

#include <algorithm>

#include "common/random_uuid.hpp"
#include "common/unicode.hpp"
#include "common/utc_time.hpp"

namespace tarnel::server {
namespace {

using storage::dirty_kind::kLlmCalls;
using storage::dirty_kind::kPriorRetrievals;
using storage::dirty_kind::kSessionIo;

// Gives an absent value as JSON null, so row keys are present whether or not the field is set.
template <class T>
json::Value optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return json::Value(*value);
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Formats a UTC offset: 19800 gives "+05:30", -12600 gives "-03:30", and 3630 gives "+01:00:30".
// The sign is taken off first because division and remainder of a negative number would put a
// minus into the hours and minutes as well. Seconds appear only when they are not zero.
std::string offset_text(std::chrono::seconds offset) {
  long long total = offset.count();
  const char sign = total < 0 ? '-' : '+';
  if (total < 0) total = -total;
  char buffer[16];
  const long long hours = total / 3600, minutes = (total % 3600) / 60, seconds = total % 60;
  if (seconds != 0) {
    std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld:%02lld", sign, hours, minutes, seconds);
  } else {
    std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", sign, hours, minutes);
  }
  return buffer;
}

// Reads a payload field as text. A string comes back as it is, without quotes; another type comes
// back as its JSON text, so the number 12 gives "12". A missing key and an explicit null both give
// none, which lets callers apply one default for the two cases.
std::optional<std::string> payload_text(const json::Value& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it);
}

// A value of the wrong type is treated like a missing one, so callers can loop over the result
// without checking it.
json::Value payload_list(const json::Value& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_array()) return json::Value::array();
  return *it;
}

}  // namespace

// The reading has no calendar meaning; only the difference between two readings from the same
// machine boot is useful.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

json::Value iso_timestamp_value(const storage::RunTimestamp& timestamp) {
  if (std::holds_alternative<std::monostate>(timestamp)) return nullptr;
  if (const auto* text = std::get_if<std::string>(&timestamp)) return *text;
  // The wall clock is written as stored, not shifted to UTC: 09:00 with an offset of two hours
  // stays 09:00 and gets "+02:00". Cutting a fixed six characters relies on the formatter ending
  // in exactly that suffix.
  const auto& date_time = std::get<storage::DateTime>(timestamp);
  std::string iso = utc_time::format_iso_utc(date_time.wall_clock);
  iso.resize(iso.size() - 6);  // drop the "+00:00" the formatter appends
  if (date_time.utc_offset) iso += offset_text(*date_time.utc_offset);
  return iso;
}

ActiveRunState::ActiveRunState(ActiveRunInit init)
    : run_id(std::move(init.run_id)),
      name(std::move(init.name)),
      timestamp(std::move(init.timestamp)),
      cwd(std::move(init.cwd)),
      command(std::move(init.command)),
      environment(init.environment.is_null() ? json::Value::object() : std::move(init.environment)),
      project_id(std::move(init.project_id)),
      user_id(std::move(init.user_id)),
      parent_run_id(std::move(init.parent_run_id)),
      project_root(std::move(init.project_root)),
      code_version(std::move(init.code_version)),
      runtime_started_at(init.runtime_started_at),
      metric_kinds(std::move(init.metric_kinds)) {}

// ---- Dirty tracking ----

void ActiveRunState::mark_dirty(std::initializer_list<const char*> kinds) {
  // The counter moves once per call, so kinds marked together share a stamp: at version 7, marking
  // two kinds stamps both with 8. Marking a kind again overwrites its stamp, which is how a flush
  // already under way notices the later change. Null or empty names are skipped, though the
  // counter still moves.
  ++version_;
  for (const char* kind : kinds) {
    if (kind != nullptr && *kind != '\0') dirty_versions_[kind] = version_;
  }
}

void ActiveRunState::mark_dirty(const std::vector<std::string>& kinds) {
  ++version_;
  for (const auto& kind : kinds) {
    if (!kind.empty()) dirty_versions_[kind] = version_;
  }
}

// Works on two levels: the call gets a new version and joins the dirty set, then the kind is
// stamped. Both are needed, since the snapshot starts from the kinds and picks its rows from the
// set. An unknown uuid changes nothing.
void ActiveRunState::mark_llm_call_dirty(const std::string& node_uuid) {
  const auto it = llm_calls_.find(node_uuid);
  if (it == llm_calls_.end()) return;
  // The counter lives outside the call because a new prepare replaces the whole object. Suppose
  // version 1 is being written when the call is prepared again: the replacement gets 2, so
  // clearing 1 leaves it dirty. A count restarting with the object would give 1 again and the new
  // data would be taken as written.
  it->second.version = ++call_versions_[node_uuid];
  dirty_llm_call_uuids_.insert(node_uuid);
  mark_dirty({kLlmCalls});
}

// Same two-level marking as for calls, except that the version is kept only in the map beside the
// record, not in the record itself.
void ActiveRunState::mark_prior_retrieval_dirty(const std::string& node_uuid) {
  if (!prior_retrievals_.contains(node_uuid)) return;
  ++prior_retrieval_versions_[node_uuid];
  dirty_prior_retrieval_uuids_.insert(node_uuid);
  mark_dirty({kPriorRetrievals});
}

std::optional<storage::ActiveRunSnapshot> ActiveRunState::snapshot() const {
  // Only kinds are tested here. A uuid in a dirty set without its kind stamped would not be
  // flushed, so the marking methods update both.
  if (dirty_versions_.empty()) return std::nullopt;
  storage::ActiveRunSnapshot snap;
  snap.run_id = run_id;
  snap.project_id = project_id;
  // The store writes only the dirty kinds: the large parts (graph, log, metrics)
  // are copied only when theirs is dirty, so a burst of calls does not copy a
  // long log under the state lock on every flush.
  if (dirty_versions_.contains(storage::dirty_kind::kGraph)) snap.graph = graph->topology();
  if (dirty_versions_.contains(storage::dirty_kind::kLog)) snap.log = log;
  const bool metrics_dirty = dirty_versions_.contains(storage::dirty_kind::kMetrics);
  if (metrics_dirty) snap.custom_metrics = custom_metrics;
  // These small fields are copied on every snapshot, whichever kinds are dirty.
  snap.session_input = session_input;
  snap.session_output = session_output;
  snap.session_input_summary = session_input_summary;
  snap.session_output_summary = session_output_summary;
  snap.runtime_seconds = runtime_seconds;
  snap.active_runtime_seconds = active_runtime_seconds;
  snap.name = name;
  snap.thumb_label = thumb_label;
  snap.notes = notes;
  // In the order the calls were prepared, so the store's rows keep that order
  // when one write carries several calls.
  std::vector<const ActiveLlmCall*> dirty_calls;
  for (const auto& uuid : dirty_llm_call_uuids_) {
    const auto it = llm_calls_.find(uuid);
    if (it != llm_calls_.end()) dirty_calls.push_back(&it->second);
  }
  // The dirty set iterates in uuid order, which says nothing about time. If "b" was prepared first
  // (order 0) and "a" second (order 1), the set yields a, b and the sort restores b, a.
  std::sort(dirty_calls.begin(), dirty_calls.end(),
            [](const ActiveLlmCall* a, const ActiveLlmCall* b) { return a->order < b->order; });
  for (const ActiveLlmCall* call : dirty_calls) {
    snap.llm_calls.push_back(call->to_row());
    snap.dirty_llm_call_versions[call->node_uuid] = call->version;
  }
  for (const auto& uuid : dirty_prior_retrieval_uuids_) {
    const auto it = prior_retrievals_.find(uuid);
    if (it == prior_retrievals_.end()) continue;
    snap.prior_retrievals.push_back(it->second);
    const auto counter = prior_retrieval_versions_.find(uuid);
    snap.dirty_prior_retrieval_versions[uuid] = counter == prior_retrieval_versions_.end() ? 0 : counter->second;
  }
  snap.priors_applied.assign(dirty_priors_applied_.begin(), dirty_priors_applied_.end());
  if (metrics_dirty) snap.metric_kinds = metric_kinds;
  // The stamps travel with the copied data, so clearing can later tell which state was written.
  snap.dirty_versions = dirty_versions_;
  return snap;
}

// Call only after the snapshot was written, since it forgets the changes it covers. Example: the
// snapshot holds the call kind at stamp 5 with calls X and Y, and Y changes during the write,
// moving the stamp to 6. The kind stays dirty, X leaves the dirty set, and Y stays because its
// version moved. The next snapshot then carries Y alone.
void ActiveRunState::clear_dirty_versions(const storage::ActiveRunSnapshot& flushed) {
  for (const auto& [kind, stamp] : flushed.dirty_versions) {
    const auto it = dirty_versions_.find(kind);
    if (it != dirty_versions_.end() && it->second == stamp) dirty_versions_.erase(it);
  }
  for (const auto& [uuid, flushed_version] : flushed.dirty_llm_call_versions) {
    const auto it = llm_calls_.find(uuid);
    if (it != llm_calls_.end() && it->second.version == flushed_version) dirty_llm_call_uuids_.erase(uuid);
  }
  for (const auto& [uuid, flushed_version] : flushed.dirty_prior_retrieval_versions) {
    const auto it = prior_retrieval_versions_.find(uuid);
    const std::int64_t current = it == prior_retrieval_versions_.end() ? 0 : it->second;
    if (current == flushed_version) dirty_prior_retrieval_uuids_.erase(uuid);
  }
  // Links need no version check: a node's prior metadata can be recorded only once, so a written
  // link is not added again by a later change.
  for (const auto& link : flushed.priors_applied) dirty_priors_applied_.erase(link);
}

// ---- Graph ----

void ActiveRunState::change_graph(const std::function<void(graph::LiveRunGraph&)>& change) {
  change(*graph);
  mark_dirty({storage::dirty_kind::kGraph});
}

// ---- Runtime ----

std::optional<double> ActiveRunState::live_runtime_seconds() const {
  // While the clock runs, the start reading alone decides the result: started at 100.0 and read at
  // 112.5 gives 12.5. The stored active seconds are used only once the start is cleared. The floor
  // at zero covers a start reading later than now.
  if (runtime_started_at) return std::max(0.0, monotonic_seconds() - *runtime_started_at);
  return active_runtime_seconds;
}

// Stores the elapsed time but leaves the clock running, so later readings keep growing from the
// same start.
std::optional<double> ActiveRunState::checkpoint_runtime() {
  const auto live = live_runtime_seconds();
  active_runtime_seconds = live;
  return live;
}

// Moves the elapsed time into the final field and stops the clock. The live value must be read
// before the two resets, because it is computed from the fields they empty.
std::optional<double> ActiveRunState::finalize_runtime() {
  const auto live = live_runtime_seconds();
  runtime_seconds = live;
  active_runtime_seconds.reset();
  runtime_started_at.reset();
  return live;
}

// Stops the clock but keeps the elapsed time as active seconds and leaves the final runtime alone,
// so the live reading stays frozen at this value.
std::optional<double> ActiveRunState::interrupt_runtime() {
  const auto live = live_runtime_seconds();
  active_runtime_seconds = live;
  runtime_started_at.reset();
  return live;
}

// ---- Log, metrics, session I/O ----

void ActiveRunState::append_log(const std::string& chunk) {
  if (!chunk.empty()) log += chunk;
}

void ActiveRunState::replace_log(std::string text) { log = std::move(text); }

// Works in three passes: reject keys already logged, check kinds, then store. Both checks finish
// before the first write, so a throw leaves the metrics and the kinds as they were.
json::Value ActiveRunState::add_metrics(const metrics::MetricMap& values) {
  std::vector<std::string> repeated;
  for (const auto& [key, value] : values) {
    if (custom_metrics.contains(key)) repeated.push_back(key);
  }
  if (!repeated.empty()) {
    // Sorted and without duplicates, so the message is the same whatever order the batch came in.
    std::sort(repeated.begin(), repeated.end());
    repeated.erase(std::unique(repeated.begin(), repeated.end()), repeated.end());
    throw ActiveRunError("Metrics already logged for this run: " + join(repeated, ", "));
  }
  // Kinds are checked against the known ones and against earlier keys of this batch.
  std::map<std::string, std::string> batch_kinds;
  for (const auto& [key, value] : values) {
    const std::string kind(metrics::kind_name(metrics::get_metric_kind(value)));
    std::string existing;
    if (const auto known = metric_kinds.find(key); known != metric_kinds.end()) existing = known->second;
    else if (const auto seen = batch_kinds.find(key); seen != batch_kinds.end()) existing = seen->second;
    // A key with no known kind takes the kind of its first value in the batch; a later value of
    // another kind under that key is rejected.
    if (!existing.empty() && existing != kind) {
      throw ActiveRunError("Metric '" + key + "' is already registered as kind '" + existing + "' for this project.");
    }
    batch_kinds[key] = kind;
  }
  for (const auto& [key, value] : values) {
    metric_kinds[key] = batch_kinds[key];
    custom_metrics[key] = metrics::to_json(value);
  }
  return custom_metrics;
}

// A new value drops its summary, because that text described the previous value. The other side's
// value and summary are untouched.
void ActiveRunState::update_session_io(const std::string& kind, std::optional<std::string> value) {
  if (kind == "input") {
    session_input = std::move(value);
    session_input_summary.reset();
  } else if (kind == "output") {
    session_output = std::move(value);
    session_output_summary.reset();
  } else {
    throw ActiveRunError("Unsupported session I/O kind: " + kind);
  }
}

// The caller passes the text it summarized. If the session value was replaced or removed
// meanwhile, the two differ and the late summary is dropped with false. An unknown kind also
// returns false here instead of throwing.
bool ActiveRunState::update_session_io_summary_if_current(const std::string& kind, const std::string& source_value,
                                                          const std::string& summary) {
  if (kind == "input") {
    if (session_input != source_value) return false;
    session_input_summary = summary;
    return true;
  }
  if (kind == "output") {
    if (session_output != source_value) return false;
    session_output_summary = summary;
    return true;
  }
  return false;
}

// ---- LLM calls ----

const ActiveLlmCall& ActiveRunState::record_prepared_call(PreparedCallFields fields) {
  // Builds a fresh call rather than editing the old one, so preparing a known uuid again discards
  // its output, error, latency, embeddings and annotation focus and returns its status to in
  // flight.
  ActiveLlmCall call;
  call.run_id = run_id;
  call.node_uuid = fields.node_uuid;
  call.input_json = std::move(fields.input_json);
  call.api_type = std::move(fields.api_type);
  call.stack_trace = std::move(fields.stack_trace);
  call.node_kind = std::move(fields.node_kind);
  call.prompt_suffix_json = std::move(fields.prompt_suffix_json);
  call.retrieval_input = std::move(fields.retrieval_input);
  call.label = std::move(fields.label);
  call.timestamp = storage::row_time_now();
  call.update_sizes();
  const auto known = llm_calls_.find(fields.node_uuid);
  // A repeated prepare keeps its first position. With three calls recorded, a new uuid gets order
  // 3, while preparing the second again keeps order 1. This keeps order equal to the index in
  // call_order_.
  call.order = known == llm_calls_.end() ? call_order_.size() : known->second.order;
  const auto [it, inserted] = llm_calls_.insert_or_assign(fields.node_uuid, std::move(call));
  if (inserted) call_order_.push_back(fields.node_uuid);
  // Must follow the insert, since marking looks the call up in the map. It also sets the version,
  // which is still 0 in the fresh object.
  mark_llm_call_dirty(fields.node_uuid);
  return it->second;
}

const ActiveLlmCall& ActiveRunState::finalize_call(const FinalizeCall& fields) {
  auto it = llm_calls_.find(fields.node_uuid);
  if (it == llm_calls_.end()) {
    // Without a prepare there is no call to complete, so the input must come with the finalize;
    // the call is then prepared here first and completed by the same steps as a known one.
    if (!fields.input_json) throw ActiveRunError("Cannot finalize unknown LLM call without input: " + fields.node_uuid);
    record_prepared_call({.node_uuid = fields.node_uuid,
                          .input_json = *fields.input_json,
                          .api_type = fields.api_type.value_or(""),
                          .stack_trace = fields.stack_trace,
                          .node_kind = fields.node_kind,
                          .prompt_suffix_json = fields.prompt_suffix_json.value_or("[]"),
                          .retrieval_input = fields.retrieval_input});
    it = llm_calls_.find(fields.node_uuid);
  }
  ActiveLlmCall& call = it->second;
  // A finalize usually echoes the prepared input: keep it rather than copy and recount it.
  const bool new_input = fields.input_json && *fields.input_json != call.input_json;
  if (new_input) call.input_json = *fields.input_json;
  // An output given here replaces the old one, and clear_output without an output removes it.
  // Either way the output embedding no longer matches the text, so it goes together with its model
  // id and source version.
  if (fields.output_json || fields.clear_output) {
    call.output_json = fields.output_json;
    call.output_embedding.reset();
    call.embedding_model_id.reset();
    call.embedding_source_version.reset();
  }
  call.status = fields.status;
  // An empty error text counts as no error, and a finalize without one removes an error stored
  // earlier.
  call.error = fields.error_json && !fields.error_json->empty() ? fields.error_json : std::nullopt;
  if (fields.latency_seconds) call.latency_seconds = fields.latency_seconds;
  if (fields.stack_trace) call.stack_trace = fields.stack_trace;
  if (fields.node_kind) call.node_kind = fields.node_kind;
  if (fields.prompt_suffix_json) call.prompt_suffix_json = *fields.prompt_suffix_json;
  if (fields.retrieval_input) {
    call.retrieval_input = fields.retrieval_input;
    call.retrieval_input_embedding.reset();
    call.embedding_model_id.reset();
    call.embedding_source_version.reset();
  }
  if (fields.model_provider) call.model_provider = *fields.model_provider;
  // The sizes are recounted after the texts are assigned and before the call is marked, so the
  // next row agrees with its text.
  if (new_input) call.update_input_size();
  if (fields.output_json || fields.clear_output) call.update_output_size();
  mark_llm_call_dirty(fields.node_uuid);
  return call;
}

// Replaces all four embedding fields, so a none passed for one of them erases what was stored.
// Returns false when the uuid is unknown.
bool ActiveRunState::update_llm_call_embeddings(const std::string& node_uuid,
                                                std::optional<storage::Bytes> retrieval_input_embedding,
                                                std::optional<storage::Bytes> output_embedding,
                                                std::optional<std::string> embedding_model_id,
                                                std::optional<std::string> embedding_source_version) {
  const auto it = llm_calls_.find(node_uuid);
  if (it == llm_calls_.end()) return false;
  ActiveLlmCall& call = it->second;
  call.retrieval_input_embedding = std::move(retrieval_input_embedding);
  call.output_embedding = std::move(output_embedding);
  call.embedding_model_id = std::move(embedding_model_id);
  call.embedding_source_version = std::move(embedding_source_version);
  mark_llm_call_dirty(node_uuid);
  return true;
}

// Takes the complete set of focused nodes: a call outside it loses its focus. Only calls whose
// flag flips are marked, so applying the same set twice writes nothing the second time and returns
// false. Uuids without a call are ignored.
bool ActiveRunState::apply_annotation_focus_diff(const std::set<std::string>& focused_node_uuids) {
  bool changed = false;
  for (const auto& uuid : call_order_) {
    ActiveLlmCall& call = llm_calls_.at(uuid);
    const int wanted = focused_node_uuids.contains(uuid) ? 1 : 0;
    if (call.annotation_focus == wanted) continue;
    call.annotation_focus = wanted;
    mark_llm_call_dirty(uuid);
    changed = true;
  }
  return changed;
}

// The pointer refers to the stored call, so a later prepare or finalize of that uuid changes what
// it shows.
const ActiveLlmCall* ActiveRunState::find_call(const std::string& node_uuid) const {
  const auto it = llm_calls_.find(node_uuid);
  return it == llm_calls_.end() ? nullptr : &it->second;
}

// ---- Prior retrievals ----

const storage::PriorRetrievalRecord& ActiveRunState::record_prior_metadata(const std::string& node_uuid,
                                                                           const json::Value& payload) {
  // Checked before anything is touched, so a rejected repeat leaves the first record and its links
  // intact.
  if (const auto existing = prior_retrievals_.find(node_uuid); existing != prior_retrievals_.end()) {
    throw ActiveRunError("prior retrieval metadata already recorded for run " + run_id + " node " + node_uuid +
                         " (retrieval_id=" + existing->second.retrieval_id + ")");
  }
  // A payload that is not an object is read as an empty one, so a record with default values is
  // still stored.
  const json::Value& data = payload.is_object() ? payload : json::Value::object();
  storage::PriorRetrievalRecord record;
  record.retrieval_id = payload_text(data, "retrieval_id").value_or("");
  // A missing, null or empty id is replaced by a random one, so the record has an id in each of
  // these cases.
  if (record.retrieval_id.empty()) record.retrieval_id = random_uuid4();
  record.run_id = run_id;
  record.node_uuid = node_uuid;
  for (const auto& id : payload_list(data, "inherited_prior_ids")) {
    record.inherited_prior_ids.push_back(id.is_string() ? id.get<std::string>() : json::dumps(id));
  }
  record.retrieved_priors = payload_list(data, "retrieved_priors");
  record.applied_priors = payload_list(data, "applied_priors");
  record.rendered_priors_block = payload_text(data, "rendered_priors_block").value_or("");
  if (const auto anchor = data.find("injection_anchor"); anchor != data.end() && !anchor->is_null()) {
    record.injection_anchor = *anchor;
  }
  record.model = payload_text(data, "model");
  if (const auto latency = data.find("retrieval_latency_ms"); latency != data.end() && latency->is_number()) {
    // A fractional latency is cut toward zero: 12.9 is stored as 12.
    record.retrieval_latency_ms = latency->is_number_float() ? static_cast<std::int64_t>(latency->get<double>())
                                                             : latency->get<std::int64_t>();
  }
  record.warning_message = payload_text(data, "warning_message");
  record.error_message = payload_text(data, "error_message");
  if (auto tier = payload_text(data, "latency_tier")) record.latency_tier = *tier;
  if (auto status = payload_text(data, "retrieval_status")) record.retrieval_status = *status;
  record.created_at = storage::row_time_now();
  // Collects one link per applied prior. Entries that are not objects, or whose id is absent or
  // blank after stripping, give no link but remain in applied_priors. The set keeps a prior listed
  // twice for this node as one link.
  for (const auto& applied : record.applied_priors) {
    if (!applied.is_object()) continue;
    const auto prior_id = payload_text(applied, "prior_id");
    if (!prior_id) continue;
    const std::string trimmed(unicode::py_strip(*prior_id));
    if (!trimmed.empty()) dirty_priors_applied_.insert({trimmed, run_id, node_uuid});
  }
  const auto& stored = prior_retrievals_.emplace(node_uuid, std::move(record)).first->second;
  // Also gets the new links flushed, as they have no dirty kind of their own.
  mark_prior_retrieval_dirty(node_uuid);
  return stored;
}

const storage::PriorRetrievalRecord* ActiveRunState::find_prior_retrieval(const std::string& node_uuid) const {
  const auto it = prior_retrievals_.find(node_uuid);
  return it == prior_retrievals_.end() ? nullptr : &it->second;
}

// ---- Rows ----

json::Value ActiveRunState::to_run_row() const {
  json::Value row = json::Value::object();
  row["run_id"] = run_id;
  row["session_id"] = run_id;
  row["status"] = status;
  row["timestamp"] = iso_timestamp_value(timestamp);
  row["runtime_seconds"] = optional_value(runtime_seconds);
  // Computed at the time of the call while the run is running, so two rows built moments apart can
  // differ; for another status it is null.
  row["active_runtime_seconds"] = status == kRunRunning ? optional_value(live_runtime_seconds()) : nullptr;
  row["code_version"] = code_version ? *code_version : json::Value(nullptr);
  row["name"] = optional_value(name);
  row["run_name"] = optional_value(name);
  row["custom_metrics"] = custom_metrics;
  row["thumb_label"] = optional_value(thumb_label);
  row["session_input"] = optional_value(session_input);
  row["session_input_summary"] = optional_value(session_input_summary);
  row["session_output"] = optional_value(session_output);
  row["session_output_summary"] = optional_value(session_output_summary);
  row["tags"] = tags;
  row["project_id"] = optional_value(project_id);
  return row;
}

// Extends the run row, so a key added there shows up here too. Missing notes become an empty
// string rather than null.
json::Value ActiveRunState::to_detail_row() const {
  json::Value row = to_run_row();
  row["type"] = "run_detail";
  row["notes"] = notes.value_or("");
  row["log"] = log;
  return row;
}

}  // namespace tarnel::server

// Sparse run update fanned out to per-field backend operations.
#include <stdexcept>

#include "storage/database_backend.hpp"

namespace tarnel::storage {

namespace {

// A key of the update: whether it is present, and its value (none for null).
template <typename T>
struct Field {
  bool present = false;
  std::optional<T> value;
  explicit operator bool() const { return present; }
  const std::optional<T>& operator*() const { return value; }
};

Field<std::string> text_field(const json::Value& fields, const char* key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  if (it->is_null()) return {true, std::nullopt};
  if (!it->is_string()) throw std::invalid_argument(std::string("Run field ") + key + " must be text or null.");
  return {true, it->get<std::string>()};
}

Field<double> real_field(const json::Value& fields, const char* key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  if (it->is_null()) return {true, std::nullopt};
  if (!it->is_number()) throw std::invalid_argument(std::string("Run field ") + key + " must be a number or null.");
  return {true, it->get<double>()};
}

Field<bool> label_field(const json::Value& fields, const char* key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  if (it->is_null()) return {true, std::nullopt};
  if (it->is_boolean()) return {true, it->get<bool>()};
  if (it->is_number_integer() && (it->get<std::int64_t>() == 0 || it->get<std::int64_t>() == 1)) {
    return {true, it->get<std::int64_t>() == 1};
  }
  throw std::invalid_argument(std::string("Run field ") + key + " must be a boolean or null.");
}

}  // namespace

void dispatch_run_fields_to_per_field(DatabaseBackend& backend, const json::Value& fields,
                                      const std::string& run_id) {
  if (fields.is_null() || fields.empty()) return;
  if (!fields.is_object()) throw std::invalid_argument("Run fields must be an object.");

  // Every value is converted before the first write, so a malformed field writes nothing.
  const auto name = text_field(fields, "name");
  const auto notes = text_field(fields, "notes");
  const auto thumb_label = label_field(fields, "thumb_label");
  const auto log_text = text_field(fields, "log_text");
  const auto graph = text_field(fields, "graph_topology_json");
  if (graph && !*graph) throw std::invalid_argument("Run field graph_topology_json must be text.");
  const auto active_runtime = real_field(fields, "active_runtime_seconds");
  const auto runtime = real_field(fields, "runtime_seconds");
  const auto session_input = text_field(fields, "session_input");
  const auto session_output = text_field(fields, "session_output");
  const auto input_summary = text_field(fields, "session_input_summary");
  const auto input_source = text_field(fields, "source_session_input");
  const auto output_summary = text_field(fields, "session_output_summary");
  const auto output_source = text_field(fields, "source_session_output");

  if (name) backend.update_run_name_query(*name, run_id);
  if (notes) backend.update_run_notes_query(*notes, run_id);
  if (thumb_label) backend.update_run_thumb_label_query(*thumb_label, run_id);
  if (log_text) backend.set_run_log_query(*log_text, run_id);
  if (graph) backend.update_run_graph_topology_query(**graph, run_id);
  if (active_runtime && !runtime) backend.update_run_active_runtime_seconds_query(*active_runtime, run_id);
  if (runtime) backend.finalize_run_runtime_query(*runtime, run_id);
  // Writing an input or output clears its summary, so the summaries come after.
  if (session_input) backend.update_run_session_input_query(*session_input, run_id);
  if (session_output) backend.update_run_session_output_query(*session_output, run_id);
  // A null source can equal no stored input, so a summary is written only with both texts.
  if (input_summary && input_source && (*input_summary) && (*input_source)) {
    backend.update_run_session_input_summary_if_current_query(**input_summary, run_id, **input_source);
  }
  if (output_summary && output_source && (*output_summary) && (*output_source)) {
    backend.update_run_session_output_summary_if_current_query(**output_summary, run_id, **output_source);
  }
}

}  // namespace tarnel::storage

// Sparse run update fanned out to per-field backend operations.
#include <stdexcept>

#include "storage/database_backend.hpp"

namespace tarnel::storage {

namespace {

// The three readers here share one contract: an absent key gives an empty field, which the
// dispatcher skips, while a null gives a present field without a value, which is written and so
// clears the column. Merging the two cases would make a sparse update wipe fields the caller never
// named.
RunField<std::string> text_field(const json::Value& fields, const char* key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  if (it->is_null()) return {true, std::nullopt};
  if (!it->is_string()) throw std::invalid_argument(std::string("Run field ") + key + " must be text or null.");
  return {true, it->get<std::string>()};
}

RunField<double> real_field(const json::Value& fields, const char* key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  if (it->is_null()) return {true, std::nullopt};
  // Integers pass too and are widened, so 5 is read as 5.0; numeric text such as "5" is refused.
  if (!it->is_number()) throw std::invalid_argument(std::string("Run field ") + key + " must be a number or null.");
  return {true, it->get<double>()};
}

RunField<bool> label_field(const json::Value& fields, const char* key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  if (it->is_null()) return {true, std::nullopt};
  if (it->is_boolean()) return {true, it->get<bool>()};
  // Integers 0 and 1 are taken because SQLite has no boolean type and labels read from it come
  // back as integers. A 2 or a float 1.0 falls through to the throw.
  if (it->is_number_integer() && (it->get<std::int64_t>() == 0 || it->get<std::int64_t>() == 1)) {
    return {true, it->get<std::int64_t>() == 1};
  }
  throw std::invalid_argument(std::string("Run field ") + key + " must be a boolean or null.");
}

}  // namespace

// Turns the JSON object into typed fields without touching the backend. Keys not read below are
// ignored without an error, so a new run field needs a line here and another in the dispatcher.
RunFieldUpdate read_run_field_update(const json::Value& fields) {
  RunFieldUpdate update;
  // This test comes before the object check, so an empty list also counts as "nothing to update",
  // while a non-empty list throws.
  if (fields.is_null() || fields.empty()) return update;
  if (!fields.is_object()) throw std::invalid_argument("Run fields must be an object.");
  update.name = text_field(fields, "name");
  update.notes = text_field(fields, "notes");
  update.thumb_label = label_field(fields, "thumb_label");
  update.log_text = text_field(fields, "log_text");
  update.graph_topology_json = text_field(fields, "graph_topology_json");
  // The topology is the one text field that may not be cleared: the dispatcher unwraps it twice
  // and hands plain text to the backend, so a null has to be stopped here.
  if (update.graph_topology_json && !*update.graph_topology_json) {
    throw std::invalid_argument("Run field graph_topology_json must be text.");
  }
  update.active_runtime_seconds = real_field(fields, "active_runtime_seconds");
  update.runtime_seconds = real_field(fields, "runtime_seconds");
  update.session_input = text_field(fields, "session_input");
  update.session_output = text_field(fields, "session_output");
  update.session_input_summary = text_field(fields, "session_input_summary");
  update.source_session_input = text_field(fields, "source_session_input");
  update.session_output_summary = text_field(fields, "session_output_summary");
  update.source_session_output = text_field(fields, "source_session_output");
  return update;
}

// Makes one backend call per present field, in a fixed order. If a call throws, the later fields
// are not written and nothing here takes back the earlier ones.
void dispatch_run_fields_to_per_field(DatabaseBackend& backend, const json::Value& fields,
                                      const std::string& run_id) {
  // Every value is converted before the first write, so a malformed field writes nothing.
  const RunFieldUpdate update = read_run_field_update(fields);
  if (update.name) backend.update_run_name_query(*update.name, run_id);
  if (update.notes) backend.update_run_notes_query(*update.notes, run_id);
  if (update.thumb_label) backend.update_run_thumb_label_query(*update.thumb_label, run_id);
  if (update.log_text) backend.set_run_log_query(*update.log_text, run_id);
  if (update.graph_topology_json) backend.update_run_graph_topology_query(**update.graph_topology_json, run_id);
  // The final runtime wins over the running one: with active 4.0 and final 5.0 only the finalize
  // call is made, with 5.0. A final runtime that is present but null also suppresses the active
  // write.
  if (update.active_runtime_seconds && !update.runtime_seconds) {
    backend.update_run_active_runtime_seconds_query(*update.active_runtime_seconds, run_id);
  }
  if (update.runtime_seconds) backend.finalize_run_runtime_query(*update.runtime_seconds, run_id);
  // Writing an input or output clears its summary, so the summaries come after.
  if (update.session_input) backend.update_run_session_input_query(*update.session_input, run_id);
  if (update.session_output) backend.update_run_session_output_query(*update.session_output, run_id);
  // A null source can equal no stored input, so a summary is written only with both texts.
  if (*update.session_input_summary && *update.source_session_input) {
    // The source text is compared with the input as stored by now, including one written just
    // above. Updating the input to "b" with a summary made from "a" therefore leaves the summary
    // unset, and the call's result is not passed on.
    backend.update_run_session_input_summary_if_current_query(**update.session_input_summary, run_id,
                                                              **update.source_session_input);
  }
  if (*update.session_output_summary && *update.source_session_output) {
    backend.update_run_session_output_summary_if_current_query(**update.session_output_summary, run_id,
                                                               **update.source_session_output);
  }
}

}  // namespace tarnel::storage

/*
 * Converts priors and prior-retrieval records between their structs, the maps given to backends
 * and stored rows. Maps coming in are checked against one field table, with all problems gathered
 * before anything is read; rows are not validated, and their missing or null columns turn into
 * defaults. Maps use plain names such as "aliases" where rows use "aliases_json", so a written map
 * matches what from_map reads, not what from_row reads. A new prior field therefore has to be
 * added to the table, the writer and both readers.
 */
#include "storage/prior_record.hpp"

#include <algorithm>

#include "common/validation_error.hpp"

namespace tarnel::storage {

namespace {

// Selects the check from_map applies to a field that is present. Only OptionalText and AnyJson let
// a null through.
enum class Kind { Text, OptionalText, TextList, Status, AnyJson };

// `required` asks only that the key is present: an empty string satisfies a required Text field.
struct Field {
  const char* name;
  Kind kind;
  bool required;
};

// Serves both the search for unknown names and the check of each field. Its order is the order in
// which field problems are reported, after those for unknown names.
constexpr Field kFields[] = {
    {"prior_id", Kind::Text, true},          {"project_id", Kind::Text, true},
    {"title", Kind::Text, true},             {"summary", Kind::Text, true},
    {"content", Kind::Text, true},           {"path", Kind::Text, true},
    {"prior_status", Kind::Status, true},    {"run_id", Kind::OptionalText, false},
    {"when_to_use", Kind::Text, true},       {"aliases", Kind::TextList, false},
    {"keywords", Kind::TextList, false},     {"validation_metadata", Kind::AnyJson, false},
    {"created_at", Kind::OptionalText, false}, {"updated_at", Kind::OptionalText, false},
};

// Starts from an explicit array so that an empty vector is written as [] and not as null.
json::Value text_list(const std::vector<std::string>& values) {
  json::Value list = json::Value::array();
  for (const auto& value : values) list.push_back(value);
  return list;
}

// No value becomes a JSON null, so the key itself stays in the map.
json::Value optional(const OptText& text) { return text ? json::Value(*text) : json::Value(); }

// Every item must be a string. from_map has checked that before it calls this; from_row relies on
// what the column holds.
std::vector<std::string> texts_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

// A missing column and a null one are treated alike. A value that is not text comes back as its
// JSON text, so the number 7 gives "7".
OptText optional_text(const Row& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : json::dumps(*it);
}

// For columns where absence does not matter: missing, null and empty all end up as "".
std::string text(const Row& row, const char* key) { return optional_text(row, key).value_or(""); }

// A JSON column: decoded text, or the structured value a backend already gives.
json::Value decoded(const Row& row, const char* key, json::Value fallback) {
  // The fallback stands in only for a missing or null column. Empty text is not covered by it and
  // goes to the parser like any other text.
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return fallback;
  if (!it->is_string()) return *it;
  return json::parse_tolerant(it->get_ref<const std::string&>());
}

}  // namespace

json::Value PriorRecord::to_backend_dict() const {
  return {{"prior_id", prior_id},
          {"project_id", project_id},
          {"title", title},
          {"summary", summary},
          {"content", content},
          {"path", path},
          {"prior_status", prior_status},
          {"run_id", optional(run_id)},
          {"when_to_use", when_to_use},
          {"aliases", text_list(aliases)},
          {"keywords", text_list(keywords)},
          {"validation_metadata", validation_metadata},
          {"created_at", optional(created_at)},
          {"updated_at", optional(updated_at)}};
}

PriorRecord PriorRecord::from_map(const json::Value& fields) {
  std::vector<validation::Issue> issues;
  if (!fields.is_object()) {
    // Thrown at once instead of being collected, because the lookups by name below need an object.
    // The location is empty since the problem concerns the whole value.
    throw validation::ValidationError({{json::Value::array(), "Input should be a valid dictionary", "dict_type"}});
  }
  for (const auto& [key, value] : fields.items()) {
    const bool known = std::any_of(std::begin(kFields), std::end(kFields), [&](const Field& f) { return key == f.name; });
    // Unknown names are reported rather than ignored, so a misspelt optional field such as "alias"
    // cannot be lost silently.
    if (!known) issues.push_back({json::Value::array({key}), "Extra inputs are not permitted", "extra_forbidden"});
  }
  for (const Field& field : kFields) {
    const auto it = fields.find(field.name);
    const json::Value loc = json::Value::array({field.name});
    if (it == fields.end()) {
      // An absent optional field is no problem; it gets its default when the record is filled.
      if (field.required) issues.push_back({loc, "Field required", "missing"});
      continue;
    }
    const json::Value& value = *it;
    switch (field.kind) {
      case Kind::Text:
        if (!value.is_string()) issues.push_back({loc, "Input should be a valid string", "string_type"});
        break;
      case Kind::OptionalText:
        if (!value.is_null() && !value.is_string()) {
          issues.push_back({loc, "Input should be a valid string", "string_type"});
        }
        break;
      case Kind::Status:
        // A value that is not a string equals neither word, so it needs no type check of its own
        // and gives the same message.
        if (value != "active" && value != "draft") {
          issues.push_back({loc, "Input should be 'active' or 'draft'", "literal_error"});
        }
        break;
      case Kind::TextList:
        if (!value.is_array()) {
          issues.push_back({loc, "Input should be a valid list", "list_type"});
        } else {
          for (std::size_t i = 0; i < value.size(); ++i) {
            if (!value[i].is_string()) {
              // The location includes the index of the bad item: for aliases ["x", 5] it is
              // ["aliases", 1]. The loop goes on, so each bad item is listed.
              issues.push_back({json::Value::array({field.name, i}), "Input should be a valid string",
                                "string_type"});
            }
          }
        }
        break;
      case Kind::AnyJson:
        break;
    }
  }
  // Everything below indexes and converts without checking, so no field may be read before this
  // point.
  if (!issues.empty()) throw validation::ValidationError(std::move(issues));
  // Replaces only an absent key. A null that is present is returned as null, which is why the
  // optional texts are tested with is_string afterwards.
  auto value_or = [&](const char* key, json::Value fallback) {
    const auto it = fields.find(key);
    return it == fields.end() ? fallback : *it;
  };
  PriorRecord record;
  record.prior_id = fields["prior_id"];
  record.project_id = fields["project_id"];
  record.title = fields["title"];
  record.summary = fields["summary"];
  record.content = fields["content"];
  record.path = fields["path"];
  record.prior_status = fields["prior_status"];
  record.when_to_use = fields["when_to_use"];
  const json::Value run_id = value_or("run_id", nullptr);
  // An absent key and an explicit null both leave the run unset.
  if (run_id.is_string()) record.run_id = run_id.get<std::string>();
  record.aliases = texts_of(value_or("aliases", json::Value::array()));
  record.keywords = texts_of(value_or("keywords", json::Value::array()));
  record.validation_metadata = value_or("validation_metadata", nullptr);
  const json::Value created_at = value_or("created_at", nullptr);
  if (created_at.is_string()) record.created_at = created_at.get<std::string>();
  const json::Value updated_at = value_or("updated_at", nullptr);
  if (updated_at.is_string()) record.updated_at = updated_at.get<std::string>();
  return record;
}

// Accepts what the row holds: a missing text column gives an empty string, and prior_status is not
// compared with the two words from_map demands.
PriorRecord PriorRecord::from_row(const Row& row) {
  PriorRecord record;
  record.prior_id = text(row, "prior_id");
  record.project_id = text(row, "project_id");
  record.title = text(row, "title");
  record.summary = text(row, "summary");
  record.content = text(row, "content");
  record.path = text(row, "path");
  record.prior_status = text(row, "prior_status");
  record.run_id = optional_text(row, "run_id");
  record.when_to_use = text(row, "when_to_use");
  record.aliases = texts_of(decoded(row, "aliases_json", json::Value::array()));
  record.keywords = texts_of(decoded(row, "keywords_json", json::Value::array()));
  // A backend may supply the metadata already structured under its plain name. That column wins
  // whenever it is present, even when null; otherwise the JSON text column is decoded.
  record.validation_metadata = row.contains("validation_metadata") ? row["validation_metadata"]
                                                                   : decoded(row, "validation_metadata_json", nullptr);
  record.created_at = optional_text(row, "created_at");
  record.updated_at = optional_text(row, "updated_at");
  return record;
}

// Optional fields without a value are written as null, so the map has the same keys for every
// record.
json::Value to_backend_dict(const PriorRetrievalRecord& record) {
  return {{"retrieval_id", record.retrieval_id},
          {"run_id", record.run_id},
          {"node_uuid", record.node_uuid},
          {"inherited_prior_ids", text_list(record.inherited_prior_ids)},
          {"retrieved_priors", record.retrieved_priors},
          {"applied_priors", record.applied_priors},
          {"rendered_priors_block", record.rendered_priors_block},
          {"injection_anchor", record.injection_anchor ? *record.injection_anchor : json::Value()},
          {"model", optional(record.model)},
          {"latency_tier", record.latency_tier},
          {"retrieval_latency_ms",
           record.retrieval_latency_ms ? json::Value(*record.retrieval_latency_ms) : json::Value()},
          {"retrieval_status", record.retrieval_status},
          {"warning_message", optional(record.warning_message)},
          {"error_message", optional(record.error_message)},
          {"created_at", optional(record.created_at)}};
}

PriorRetrievalRecord prior_retrieval_from_row(const Row& row) {
  PriorRetrievalRecord record;
  record.retrieval_id = text(row, "retrieval_id");
  record.run_id = text(row, "run_id");
  record.node_uuid = text(row, "node_uuid");
  record.inherited_prior_ids = texts_of(decoded(row, "inherited_prior_ids_json", json::Value::array()));
  record.retrieved_priors = decoded(row, "retrieved_priors_json", json::Value::array());
  record.applied_priors = decoded(row, "applied_priors_json", json::Value::array());
  record.rendered_priors_block = text(row, "rendered_priors_block");
  const json::Value anchor = decoded(row, "injection_anchor_json", nullptr);
  // A missing column and a stored null both leave the anchor unset, and to_backend_dict writes
  // that as null again.
  if (!anchor.is_null()) record.injection_anchor = anchor;
  record.model = optional_text(row, "model");
  // The default applies to a missing or null column only; an empty stored text stays empty. The
  // same holds for the "pending" status below.
  record.latency_tier = optional_text(row, "latency_tier").value_or("MEDIUM");
  const auto latency = row.find("retrieval_latency_ms");
  // Read only when the column holds a number, so a null or a text leaves the latency unset instead
  // of failing the whole row.
  if (latency != row.end() && latency->is_number()) record.retrieval_latency_ms = latency->get<std::int64_t>();
  record.retrieval_status = optional_text(row, "retrieval_status").value_or("pending");
  record.warning_message = optional_text(row, "warning_message");
  record.error_message = optional_text(row, "error_message");
  record.created_at = optional_text(row, "created_at");
  return record;
}

}  // namespace tarnel::storage

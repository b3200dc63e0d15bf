/*
 * Translates the JSON filter map into SQL conditions with bound values. Each helper fetches its
 * entry through member, returns early when there is nothing to filter, checks the type and appends
 * a clause with its values in placeholder order. Different filters are joined by AND; within one
 * filter, code versions and thumb labels are alternatives, while tags must all be present. A type
 * error can be thrown after a clause was added but before its values were, so a caller must
 * discard `where` after an exception.
 */
#include "storage/sqlite/runs_filters.hpp"

#include <stdexcept>

#include "common/unicode.hpp"
#include "storage/sqlite/sql_text.hpp"

namespace tarnel::storage::sqlite::runs {
namespace {

using run_sql::Conditions;

[[noreturn]] void wrong_type(const std::string& filter, const char* expected) {
  throw std::invalid_argument("Run filter '" + filter + "' must be " + expected + ".");
}

// The member, or nullptr when it is absent or null.
const json::Value* member(const json::Value& object, const char* key) {
  // A value that is not an object counts as having no members, which is how a null filter map ends
  // up applying nothing.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  // Points into the caller's JSON, so it is valid only while that object lives unchanged.
  return &*found;
}

SqlValue number(const json::Value& value, const std::string& filter) {
  // Integers are bound as integers and fractions as doubles; text such as "5" is refused, not
  // parsed.
  if (value.is_number_integer()) return SqlValue(value.get<long long>());
  if (value.is_number_float()) return SqlValue(value.get<double>());
  wrong_type(filter, "a number");
}

const json::Value& list(const json::Value& value, const std::string& filter) {
  if (!value.is_array()) wrong_type(filter, "a list");
  return value;
}

// name and run_id keep LIKE's "%" and "_" wildcards on purpose; both sides are
// lower-cased by SQLite's ASCII rule.
void add_contains(Conditions& where, const json::Value& filters, const char* key, const char* column) {
  const json::Value* value = member(filters, key);
  if (value == nullptr) return;
  if (!value->is_string()) wrong_type(key, "text");
  // An empty text would become LIKE '%%', which still rejects NULL, so it would hide runs without
  // a name.
  if (value->get_ref<const std::string&>().empty()) return;
  where.add(std::string("lower(") + column + ") LIKE '%' || lower(?) || '%'");
  where.params.emplace_back(value->get<std::string>());
}

void add_code_versions(Conditions& where, const json::Value& filters) {
  const json::Value* value = member(filters, "code_version");
  if (value == nullptr) return;
  const json::Value& versions = list(*value, "code_version");
  // An empty list means no restriction; an IN test against nothing would match no run.
  if (versions.empty()) return;
  where.add(std::string(run_sql::SHORT_COMMIT) + " IN (" + placeholders(versions.size()) + ")");
  for (const auto& version : versions) {
    if (!version.is_string()) wrong_type("code_version", "a list of texts");
    where.params.emplace_back(version.get<std::string>());
  }
}

void add_time_bound(Conditions& where, const json::Value& filters, const char* key, bool upper_bound) {
  const json::Value* value = member(filters, key);
  if (value == nullptr) return;
  // A value that is not text is compared as its JSON text instead of being refused.
  const std::string text = value->is_string() ? value->get<std::string>() : json::dumps(*value);
  if (text.empty()) return;
  where.add(upper_bound ? "r.timestamp <= ?" : "r.timestamp >= ?");
  where.params.emplace_back(normalize_timestamp_bound(text, upper_bound));
}

// A run with neither a final nor a current runtime has a NULL latency, so it fails either bound.
void add_latency_bound(Conditions& where, const json::Value& filters, const char* key, const char* comparison) {
  const json::Value* value = member(filters, key);
  if (value == nullptr) return;
  where.add(std::string(run_sql::LATENCY) + " " + comparison + " ?");
  where.params.push_back(number(*value, key));
}

// Unknown tokens are skipped, and if none is left no condition is added. ["up", "none"] gives
// "(r.thumb_label = 1 OR r.thumb_label IS NULL)"; the parentheses keep the OR from swallowing the
// neighbouring AND clauses.
void add_thumb_labels(Conditions& where, const json::Value& filters) {
  const json::Value* value = member(filters, "thumb_label");
  if (value == nullptr) return;
  std::string alternatives;
  for (const auto& token : list(*value, "thumb_label")) {
    if (!token.is_string()) continue;
    const std::string& text = token.get_ref<const std::string&>();
    const char* condition = text == "up" ? "r.thumb_label = 1"
                            : text == "down" ? "r.thumb_label = 0"
                            : text == "none" ? "r.thumb_label IS NULL"
                                             : nullptr;
    if (condition == nullptr) continue;
    alternatives += (alternatives.empty() ? "" : " OR ") + std::string(condition);
  }
  if (!alternatives.empty()) where.add("(" + alternatives + ")");
}

// Each tag gets its own EXISTS, so a run must carry all the listed tags and every further tag
// narrows the result.
void add_tags(Conditions& where, const json::Value& filters) {
  const json::Value* value = member(filters, "tag_ids");
  if (value == nullptr) return;
  for (const auto& tag_id : list(*value, "tag_ids")) {
    if (!tag_id.is_string()) wrong_type("tag_ids", "a list of texts");
    where.add("EXISTS (SELECT 1 FROM run_tags AS rt WHERE rt.run_id = r.run_id AND rt.tag_id = ?)");
    where.params.emplace_back(tag_id.get<std::string>());
  }
}

void add_metric_filter(Conditions& where, const std::string& key, const json::Value& filter) {
  // Used in error messages, so a bad lower bound of "loss" is reported as
  // "custom_metrics.loss.min".
  const std::string name = "custom_metrics." + key;
  if (!filter.is_object()) wrong_type(name, "a metric filter object");
  const json::Value* kind = member(filter, "kind");
  if (kind == nullptr || !kind->is_string()) wrong_type(name + ".kind", "text");
  const std::string metric_kind = kind->get<std::string>();
  std::string clause =
      "EXISTS (SELECT 1 FROM run_metric_values AS mv WHERE mv.run_id = r.run_id AND mv.metric_key = ? "
      "AND mv.metric_kind = ?";
  // Collected locally and merged at the end, so a type error here adds nothing for this metric. An
  // int filter on "steps" with min 3 and max 9 binds steps, int, 3, 9.
  Params params{key, metric_kind};
  if (metric_kind == "bool") {
    const json::Value* values = member(filter, "values");
    // A named local, because `accepted` is a reference that has to stay valid through the loop
    // below.
    const json::Value empty = json::Value::array();
    const json::Value& accepted = values == nullptr ? empty : list(*values, name + ".values");
    clause += " AND mv.bool_value IN (" + placeholders(accepted.size()) + ")";
    for (const auto& flag : accepted) {
      if (!flag.is_boolean()) wrong_type(name + ".values", "a list of booleans");
      params.emplace_back(flag.get<bool>());
    }
  } else {
    // The stored kind must equal the requested one, so an int filter does not find a value stored
    // as float. Both bounds are inclusive; without either, having the metric in that kind is
    // enough.
    const char* column = metric_kind == "int" ? "mv.int_value" : "mv.float_value";
    if (const json::Value* min = member(filter, "min")) {
      clause += std::string(" AND ") + column + " >= ?";
      params.push_back(number(*min, name + ".min"));
    }
    if (const json::Value* max = member(filter, "max")) {
      clause += std::string(" AND ") + column + " <= ?";
      params.push_back(number(*max, name + ".max"));
    }
  }
  where.add(clause + ")");
  where.params.insert(where.params.end(), params.begin(), params.end());
}

void add_metrics(Conditions& where, const json::Value& filters) {
  const json::Value* value = member(filters, "custom_metrics");
  if (value == nullptr) return;
  if (!value->is_object()) wrong_type("custom_metrics", "a map of metric filters");
  for (const auto& [key, filter] : value->items()) add_metric_filter(where, key, filter);
}

}  // namespace

// Bounds are compared with the stored timestamps as text, so they need the same shape and full
// length. Length alone decides the padding and nothing is parsed: an upper bound ending in
// "T09:30" has 16 characters and ends in " 09:30:59", so the whole minute is included. Other
// lengths, such as 19 with seconds, get no padding.
std::string normalize_timestamp_bound(const std::string& value, bool upper_bound) {
  std::string text(unicode::py_strip(value));
  for (char& c : text) {
    if (c == 'T') c = ' ';
  }
  const std::size_t length = unicode::length(text);
  if (length == 10) return text + (upper_bound ? " 23:59:59" : " 00:00:00");
  if (length == 16) return text + (upper_bound ? ":59" : ":00");
  return text;
}

void add_filter_conditions(Conditions& where, const json::Value& filters) {
  // Other types are refused here because member would treat them as empty, and a list passed by
  // mistake would silently return unfiltered runs.
  if (!filters.is_null() && !filters.is_object()) throw std::invalid_argument("Run filters must be a map.");
  add_contains(where, filters, "name", "r.name");
  add_contains(where, filters, "run_id", "r.run_id");
  add_code_versions(where, filters);
  add_time_bound(where, filters, "timestamp_from", false);
  add_time_bound(where, filters, "timestamp_to", true);
  add_latency_bound(where, filters, "latency_min", ">=");
  add_latency_bound(where, filters, "latency_max", "<=");
  add_thumb_labels(where, filters);
  add_tags(where, filters);
  add_metrics(where, filters);
}

}  // namespace tarnel::storage::sqlite::runs

#pragma once
// The values that travel between the storage facade and a backend.
//
// A row is an ordered JSON object (tarnel::json::Value) whose keys are the SQLite
// column names in the order the read selects them (or the aliases an operation
// names for joined or computed values). Column values map as SQLite returns
// them: NULL -> null, INTEGER -> integer, REAL -> float (a whole REAL stays a
// float), TEXT -> string, BLOB -> a JSON binary value (no subtype). JSON values
// stored in columns travel as their text, never parsed. Embedding vectors are
// raw little-endian 32-bit floats in `Bytes`.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::storage {

using Row = json::Value;
using Rows = std::vector<Row>;
using Bytes = std::vector<std::uint8_t>;
using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;

// Map from an id to one row or one count.
using RowsById = std::map<std::string, Row>;
using CountsById = std::map<std::string, std::int64_t>;

// One typed metric value of a run (exactly one of the three values is set,
// matching `metric_kind`: "bool", "int" or "float").
struct RunMetricValueRow {
  std::string run_id;
  OptText project_id;
  std::string metric_key;
  std::string metric_kind;
  std::optional<std::int64_t> bool_value;
  std::optional<std::int64_t> int_value;
  std::optional<double> float_value;

  bool operator==(const RunMetricValueRow&) const = default;
};

// The kind a project knows for one metric key.
struct ProjectMetricKindRow {
  std::string project_id;
  std::string metric_key;
  std::string metric_kind;

  bool operator==(const ProjectMetricKindRow&) const = default;
};

// One page of the filtered run list and the total (-1 when the count was skipped).
struct FilteredRuns {
  Rows rows;
  std::int64_t total = 0;
};

// Helpers for reading rows.
// The member, or null when the row lacks it.
inline const json::Value& row_member(const Row& row, const char* key) {
  static const json::Value null_value;
  const auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

inline bool row_has_value(const Row& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && !it->is_null();
}

inline OptText row_text(const Row& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline Row bytes_value(const std::optional<Bytes>& bytes) {
  if (!bytes) return nullptr;
  return Row::binary(*bytes);
}

}  // namespace tarnel::storage

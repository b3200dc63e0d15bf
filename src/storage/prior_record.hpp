#pragma once
// A prior (a stored lesson that a project injects into its agent's prompts) as
// it crosses the storage boundary.
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "storage/prior_retrieval_record.hpp"
#include "storage/rows.hpp"

namespace tarnel::storage {

struct PriorRecord {
  std::string prior_id;
  std::string project_id;
  std::string title;
  std::string summary;
  std::string content;          // the text injected into prompts
  std::string path;             // canonical folder path
  std::string prior_status;     // "active" or "draft"; only active priors are retrieved
  OptText run_id;               // the run the prior was learned from
  std::string when_to_use;
  std::vector<std::string> aliases;
  std::vector<std::string> keywords;
  json::Value validation_metadata;  // any JSON value; null when none
  OptText created_at;           // ISO 8601
  OptText updated_at;

  bool operator==(const PriorRecord&) const = default;

  // Every field by its name, in field order, with JSON values: what backends get.
  json::Value to_backend_dict() const;
  // Validates a map of the fields: a missing required field, an extra field or
  // a value of the wrong type throws validation::ValidationError listing each.
  static PriorRecord from_map(const json::Value& fields);
  // A stored row: the alias, keyword and metadata columns decoded from their
  // JSON text (json::ParseError when one does not decode).
  static PriorRecord from_row(const Row& row);
};

// The prior-retrieval map of every field, lists and anchor as JSON values.
json::Value to_backend_dict(const PriorRetrievalRecord& record);
// A stored retrieval row: the three lists (and the anchor when not null)
// decoded from JSON (json::ParseError when one does not decode).
PriorRetrievalRecord prior_retrieval_from_row(const Row& row);

}  // namespace tarnel::storage

#pragma once
// Reads a JSON request body into a request record, collecting every problem in
// the 422 form {"detail": [{"loc": ["body", ...], "msg", "type"}]}. Types are
// exact: a boolean is never a number, a number never a text. Members a record
// does not list are ignored unless the record forbids them.
//
// Each accessor returns the member's value, or the default when the member is
// absent, null where null is allowed, or wrong (the problem is recorded). Call
// finish() once all members are read: it throws validation::ValidationError when
// anything was recorded.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "common/validation_error.hpp"

namespace tarnel::server {

class BodyReader {
 public:
  // Parses the body with the tolerant reader. Text that is not JSON, or JSON that
  // is not an object, is recorded as the only problem.
  explicit BodyReader(std::string_view body);
  // A reader of a nested member value found at `loc` (e.g. ["body", "node"]).
  BodyReader(const json::Value& value, json::Value loc);

  bool ok() const { return object_ != nullptr; }
  const json::Value& object() const { return document_; }

  std::string required_text(std::string_view name);
  std::optional<std::string> optional_text(std::string_view name, std::optional<std::string> fallback = std::nullopt);
  // One of `choices`; recorded as a literal error otherwise.
  std::string required_choice(std::string_view name, std::initializer_list<std::string_view> choices);
  // Absent, null or empty text (each given back as read), else one of `choices`.
  std::optional<std::string> optional_choice(std::string_view name, std::initializer_list<std::string_view> choices);
  bool boolean(std::string_view name, bool fallback);
  std::optional<double> optional_real(std::string_view name);
  std::optional<json::Value> optional_object(std::string_view name);
  // An object member that may be left out (giving `fallback`) but not null.
  json::Value object_or(std::string_view name, json::Value fallback);
  // A required object member.
  json::Value required_object(std::string_view name);
  std::vector<std::string> text_list(std::string_view name);
  // The member as it came, or null when absent.
  json::Value any(std::string_view name) const;

  // Records every member not in `allowed` as forbidden.
  void forbid_extra(std::initializer_list<std::string_view> allowed);
  // Adds a problem found by the caller at `loc` (relative to the body).
  void add_issue(const json::Value& loc, std::string msg, std::string type);
  // The location of a member, for callers that read nested records.
  json::Value loc(std::string_view name) const;

  // Takes over the problems of a nested reader.
  void absorb(BodyReader& nested);
  void finish();

 private:
  const json::Value* find(std::string_view name);
  void type_issue(std::string_view name, const char* msg, const char* type);

  json::Value document_;
  const json::Value* object_ = nullptr;
  json::Value base_loc_;
  std::vector<validation::Issue> issues_;
};

}  // namespace tarnel::server

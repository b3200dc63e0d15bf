#pragma once
// Validation failures that list every problem, in the shape of the 422 body
// {"detail": [{"loc", "msg", "type"}]}. Messages never repeat the refused value.
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::validation {

struct Issue {
  json::Value loc = json::Value::array();  // member names (text) and list indexes (integers)
  std::string msg;
  std::string type;
};

// {"loc", "msg", "type"} in that order.
json::Value to_json(const Issue& issue);
json::Value to_json(const std::vector<Issue>& issues);

// "msg" when the location is empty, else the location joined by "." then ": msg".
std::string describe(const Issue& issue);

class ValidationError : public std::runtime_error {
 public:
  // `issues` must not be empty. what() is every issue described, joined by "; ".
  explicit ValidationError(std::vector<Issue> issues);
  const std::vector<Issue>& issues() const { return issues_; }

 private:
  std::vector<Issue> issues_;
};

// `base` with `part` appended, for the location of a member inside a member.
json::Value child_loc(const json::Value& base, const json::Value& part);

}  // namespace tarnel::validation

/*
 * Renders validation issues as JSON and as one line of text. ValidationError builds its what()
 * text through describe_all and describe, and keeps the list itself for callers.
 */
#include "common/validation_error.hpp"

namespace tarnel::validation {
namespace {

std::string describe_all(const std::vector<Issue>& issues) {
  std::string out;
  for (const auto& issue : issues) {
    if (!out.empty()) out += "; ";
    out += describe(issue);
  }
  return out;
}

}  // namespace

json::Value to_json(const Issue& issue) {
  json::Value out = json::Value::object();
  out["loc"] = issue.loc;
  out["msg"] = issue.msg;
  out["type"] = issue.type;
  return out;
}

json::Value to_json(const std::vector<Issue>& issues) {
  json::Value out = json::Value::array();
  for (const auto& issue : issues) out.push_back(to_json(issue));
  return out;
}

std::string describe(const Issue& issue) {
  if (issue.loc.empty()) return issue.msg;
  std::string out;
  for (const auto& part : issue.loc) {
    if (!out.empty()) out += ".";
    // Names go in bare and indexes as JSON numbers: ["items", 2, "name"] gives items.2.name.
    out += part.is_string() ? part.get<std::string>() : json::dumps(part);
  }
  return out + ": " + issue.msg;
}

// The base class is initialized first, so describe_all reads issues before the move empties it.
ValidationError::ValidationError(std::vector<Issue> issues)
    : std::runtime_error(describe_all(issues)), issues_(std::move(issues)) {}

json::Value child_loc(const json::Value& base, const json::Value& part) {
  json::Value out = base;
  out.push_back(part);
  return out;
}

}  // namespace tarnel::validation

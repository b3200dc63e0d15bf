/*
 * Turns JSON bodies and query parameters into typed values. A body function builds a BodyReader,
 * pulls its members in turn and calls finish() before returning, so issues recorded along the way
 * are settled after the last member is read. The query functions keep no such list: they look a
 * name up in the key/value pairs and throw a ValidationError at the first problem.
 */
#include "server/ui_api/ui_requests.hpp"

#include "common/unicode.hpp"
#include "common/validation_error.hpp"
#include "server/runner_api/body_reader.hpp"

namespace tarnel::server::ui {
namespace {

bool present(const BodyReader& reader, std::string_view name) {
  // ok() is tested first because object() is only meaningful once the body has been read; a failed
  // reader therefore reports every member as not present.
  return reader.ok() && reader.object().contains(std::string(name));
}

// A text member that may be absent (then `fallback`) but not null.
std::string text_or(BodyReader& reader, std::string_view name, const std::string& fallback) {
  // Null has to be caught before optional_text, whose empty result would otherwise turn into the
  // fallback without an issue. The returned fallback is only a placeholder once the issue is
  // recorded.
  if (present(reader, name) && reader.any(name).is_null()) {
    reader.add_issue(reader.loc(name), "Input should be a valid string", "string_type");
    return fallback;
  }
  return reader.optional_text(name, fallback).value_or(fallback);
}

std::vector<std::string> required_list(BodyReader& reader, std::string_view name) {
  // Without the ok() test, a body that could not be read would also collect a "Field required" for
  // this member.
  if (reader.ok() && !present(reader, name)) {
    reader.add_issue(reader.loc(name), "Field required", "missing");
    return {};
  }
  return reader.text_list(name);
}

// A boolean or null; `required` records a missing member.
std::optional<bool> nullable_bool(BodyReader& reader, std::string_view name, bool required) {
  // Absent and null both give nullopt; `required` only decides whether absence is also an issue.
  // With it set, {"thumb_label": null} passes as nullopt, while {} records "missing".
  if (!present(reader, name)) {
    if (required && reader.ok()) reader.add_issue(reader.loc(name), "Field required", "missing");
    return std::nullopt;
  }
  const json::Value value = reader.any(name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_boolean()) {
    reader.add_issue(reader.loc(name), "Input should be a valid boolean", "bool_type");
    return std::nullopt;
  }
  return value.get<bool>();
}

// Both members are read before one is chosen, so session_id goes through the reader's checks even
// when run_id wins. An empty run_id with session_id " r7 " gives "r7".
std::string run_id_of(BodyReader& reader) {
  const auto run_id = reader.optional_text("run_id");
  const auto session_id = reader.optional_text("session_id");
  for (const auto* candidate : {&run_id, &session_id}) {
    if (*candidate && !candidate->value().empty()) return std::string(unicode::py_strip(**candidate));
  }
  return {};
}

// Always throws, and [[noreturn]] lets callers such as query_number and query_flag end on this
// call without a return value.
[[noreturn]] void query_issue(std::string_view name, std::string msg, std::string type) {
  throw validation::ValidationError({{json::Value::array({"query", std::string(name)}), std::move(msg), std::move(type)}});
}

// The first pair with the name wins: for a=1 and a=2 the result is "1". A parameter given with an
// empty value is returned as "", which callers treat as present, unlike nullopt.
std::optional<std::string> query_value(const std::vector<std::pair<std::string, std::string>>& params,
                                       std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

CreateProjectRequest read_create_project(std::string_view body) {
  BodyReader reader(body);
  CreateProjectRequest out;
  out.name = reader.required_text("name");
  out.description = text_or(reader, "description", "");
  out.location = reader.required_text("location");
  out.project_id = reader.optional_text("project_id");
  reader.finish();
  return out;
}

UpdateProjectRequest read_update_project(std::string_view body) {
  BodyReader reader(body);
  UpdateProjectRequest out;
  out.project_id = reader.required_text("project_id");
  out.name = reader.required_text("name");
  out.description = text_or(reader, "description", "");
  out.priors_latency_tier = reader.optional_text("priors_latency_tier");
  // Not required here, so leaving the member out and sending null look the same to the caller:
  // nullopt.
  out.prior_injection_disabled = nullable_bool(reader, "prior_injection_disabled", false);
  reader.finish();
  return out;
}

std::string read_resolve_location(std::string_view body) {
  BodyReader reader(body);
  std::string location = reader.required_text("location");
  reader.finish();
  return location;
}

UpdateProjectLocationRequest read_update_project_location(std::string_view body) {
  BodyReader reader(body);
  UpdateProjectLocationRequest out;
  out.project_id = reader.required_text("project_id");
  out.old_location = reader.required_text("old_location");
  out.new_location = reader.required_text("new_location");
  reader.finish();
  return out;
}

DeleteProjectLocationRequest read_delete_project_location(std::string_view body) {
  BodyReader reader(body);
  DeleteProjectLocationRequest out;
  out.project_id = reader.required_text("project_id");
  out.location = reader.required_text("location");
  reader.finish();
  return out;
}

DeleteProjectLocationsRequest read_delete_project_locations(std::string_view body) {
  BodyReader reader(body);
  DeleteProjectLocationsRequest out;
  out.project_id = reader.required_text("project_id");
  // The member must be present; its elements are checked by the reader's text_list.
  out.locations = required_list(reader, "locations");
  reader.finish();
  return out;
}

DeleteProjectRequest read_delete_project(std::string_view body) {
  BodyReader reader(body);
  DeleteProjectRequest out;
  out.project_id = reader.required_text("project_id");
  out.confirmation_name = reader.required_text("confirmation_name");
  reader.finish();
  return out;
}

CreateProjectTagRequest read_create_project_tag(std::string_view body) {
  BodyReader reader(body);
  CreateProjectTagRequest out;
  out.name = reader.required_text("name");
  out.color = reader.required_text("color");
  reader.finish();
  return out;
}

std::string read_delete_project_tag(std::string_view body) {
  BodyReader reader(body);
  std::string tag_id = reader.required_text("tag_id");
  reader.finish();
  return tag_id;
}

// A blank body returns before a BodyReader is built, since it holds no JSON to read. {} reaches
// the same "Agent" through text_or, but {"name": null} is recorded as an issue.
std::string read_create_project_agent(std::string_view body) {
  // The body is optional as a whole: an empty one takes the default name.
  if (unicode::py_strip(std::string(body)).empty()) return "Agent";
  BodyReader reader(body);
  std::string name = text_or(reader, "name", "Agent");
  reader.finish();
  return name;
}

AddProjectMemberRequest read_add_project_member(std::string_view body) {
  BodyReader reader(body);
  AddProjectMemberRequest out;
  // Unlike the role, the user id may be left out, and the caller then sees nullopt.
  out.user_id = reader.optional_text("user_id");
  out.role = reader.required_text("role");
  reader.finish();
  return out;
}

std::string read_remove_project_member(std::string_view body) {
  BodyReader reader(body);
  std::string user_id = reader.required_text("user_id");
  reader.finish();
  return user_id;
}

RunEdit read_update_run_name(std::string_view body) {
  BodyReader reader(body);
  RunEdit out;
  out.run_id = run_id_of(reader);
  const auto name = reader.optional_text("name");
  const auto run_name = reader.optional_text("run_name");
  // The choice tests whether `name` holds a value, not whether it is blank, so an empty `name`
  // still wins over `run_name`.
  out.name = name ? name : run_name;
  reader.finish();
  return out;
}

RunEdit read_update_thumb_label(std::string_view body) {
  BodyReader reader(body);
  RunEdit out;
  out.run_id = run_id_of(reader);
  // Required, so that clearing the label takes an explicit null and a forgotten member is not
  // mistaken for it.
  out.thumb_label = nullable_bool(reader, "thumb_label", true);
  reader.finish();
  return out;
}

RunEdit read_update_notes(std::string_view body) {
  BodyReader reader(body);
  RunEdit out;
  out.run_id = run_id_of(reader);
  out.notes = reader.required_text("notes");
  reader.finish();
  return out;
}

RunEdit read_update_run_tags(std::string_view body) {
  BodyReader reader(body);
  RunEdit out;
  out.run_id = run_id_of(reader);
  out.tag_ids = required_list(reader, "tag_ids");
  reader.finish();
  return out;
}

std::vector<std::string> read_delete_runs(std::string_view body) {
  BodyReader reader(body);
  auto run_ids = required_list(reader, "run_ids");
  reader.finish();
  return run_ids;
}

// Absent gives nullopt, while text that fails to parse throws. Surrounding whitespace is stripped
// first, so " 42 " gives 42.
std::optional<long long> query_integer(const std::vector<std::pair<std::string, std::string>>& params,
                                       std::string_view name) {
  const auto value = query_value(params, name);
  if (!value) return std::nullopt;
  long long number = 0;
  if (!unicode::parse_strict_int(std::string(unicode::py_strip(*value)), number)) {
    query_issue(name, "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
  }
  return number;
}

long long required_query_integer(const std::vector<std::pair<std::string, std::string>>& params,
                                 std::string_view name) {
  const auto number = query_integer(params, name);
  // query_issue does not return, so the dereference below is reached only with a value.
  if (!number) query_issue(name, "Field required", "missing");
  return *number;
}

// Only a missing parameter is refused; an empty value is returned as it is, and nothing is
// trimmed.
std::string required_query_text(const std::vector<std::pair<std::string, std::string>>& params,
                                std::string_view name) {
  const auto value = query_value(params, name);
  if (!value) query_issue(name, "Field required", "missing");
  return *value;
}

std::optional<double> query_number(const std::vector<std::pair<std::string, std::string>>& params,
                                   std::string_view name) {
  const auto value = query_value(params, name);
  if (!value) return std::nullopt;
  // Trailing whitespace must go before parsing, as std::stod stops in front of it and the
  // full-length test below would then fail.
  const std::string text(unicode::py_strip(*value));
  try {
    std::size_t used = 0;
    const double number = std::stod(text, &used);
    // std::stod accepts a numeric prefix: "1.5x" gives 1.5 with `used` at 3 of 4 characters, so
    // the length comparison refuses it. It also parses "inf" and "nan", which isfinite turns away.
    if (used == text.size() && std::isfinite(number)) return number;
  } catch (const std::exception&) {
  }
  // Reached by partial and non-finite values as well as by what std::stod throws for empty,
  // non-numeric or out-of-range text. Those exceptions are swallowed above because an escaping
  // std::invalid_argument would become a plain 400 in answer_ui.
  query_issue(name, "Input should be a valid number, unable to parse string as a number", "float_parsing");
}

// The fallback applies only when the parameter is absent. " TRUE " is trimmed and lowered to
// "true", whereas an empty value matches neither word list and is refused.
bool query_flag(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name,
                bool fallback) {
  const auto value = query_value(params, name);
  if (!value) return fallback;
  const std::string text = unicode::py_lower(std::string(unicode::py_strip(*value)));
  if (text == "true" || text == "1" || text == "yes" || text == "on" || text == "t" || text == "y") return true;
  if (text == "false" || text == "0" || text == "no" || text == "off" || text == "f" || text == "n") return false;
  query_issue(name, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
}

// Collects repeated parameters in the order given, where query_value stops at the first; no match
// gives an empty vector.
std::vector<std::string> query_values(const std::vector<std::pair<std::string, std::string>>& params,
                                      std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [key, value] : params) {
    if (key == name) out.push_back(value);
  }
  return out;
}

}  // namespace tarnel::server::ui

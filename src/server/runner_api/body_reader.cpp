#include "server/runner_api/body_reader.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarnel::server {
namespace {

// Integers held in the big-integer form count too; optional_real converts them from their digits.
bool is_number(const json::Value& value) {
  return value.is_number() || json::is_big_integer(value);
}

}  // namespace

// On a parse error object_ stays null, which keeps the getters from also reporting each required
// field as missing. Otherwise it points into this reader's own document_.
BodyReader::BodyReader(std::string_view body) : base_loc_(json::Value::array({"body"})) {
  try {
    document_ = json::parse_tolerant(body);
  } catch (const json::ParseError&) {
    issues_.push_back({json::Value::array({"body", 0}), "JSON decode error", "json_invalid"});
    return;
  }
  if (document_.is_object()) {
    object_ = &document_;
  } else {
    issues_.push_back({base_loc_, "Input should be a valid dictionary or object to extract fields from",
                       "model_attributes_type"});
  }
}

// Reads a value nested in another body. The given location becomes the base for its issues, so
// they point to the place in the outer body.
BodyReader::BodyReader(const json::Value& value, json::Value loc) : document_(value), base_loc_(std::move(loc)) {
  if (document_.is_object()) {
    object_ = &document_;
  } else {
    issues_.push_back({base_loc_, "Input should be a valid dictionary or object to extract fields from",
                       "model_attributes_type"});
  }
}

json::Value BodyReader::loc(std::string_view name) const {
  return validation::child_loc(base_loc_, std::string(name));
}

// Null means either that there is no object or that the key is absent, so the required getters
// check object_ separately before reporting a missing field. A member holding JSON null is found
// and returned.
const json::Value* BodyReader::find(std::string_view name) {
  if (object_ == nullptr) return nullptr;
  const auto it = object_->find(std::string(name));
  return it == object_->end() ? nullptr : &*it;
}

void BodyReader::type_issue(std::string_view name, const char* msg, const char* type) {
  issues_.push_back({loc(name), msg, type});
}

void BodyReader::add_issue(const json::Value& at, std::string msg, std::string type) {
  issues_.push_back({at, std::move(msg), std::move(type)});
}

// An empty text is accepted; JSON null is reported as a wrong type, not as missing.
std::string BodyReader::required_text(std::string_view name) {
  const json::Value* value = find(name);
  if (object_ == nullptr) return {};
  if (value == nullptr) {
    type_issue(name, "Field required", "missing");
    return {};
  }
  if (!value->is_string()) {
    type_issue(name, "Input should be a valid string", "string_type");
    return {};
  }
  return value->get<std::string>();
}

// Absent and null differ: an absent field takes the fallback, while an explicit null gives nullopt
// even when a fallback exists. A wrong type is reported and takes the fallback.
std::optional<std::string> BodyReader::optional_text(std::string_view name, std::optional<std::string> fallback) {
  const json::Value* value = find(name);
  if (value == nullptr) return fallback;
  if (value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    type_issue(name, "Input should be a valid string", "string_type");
    return fallback;
  }
  return value->get<std::string>();
}

namespace {

// The string test must come first, because get_ref throws on another type. The comparison is
// exact, including case.
bool is_one_of(const json::Value& value, std::initializer_list<std::string_view> choices) {
  return value.is_string() &&
         std::find(choices.begin(), choices.end(), value.get_ref<const std::string&>()) != choices.end();
}

// Three choices a, b and c read "Input should be 'a', 'b' or 'c'"; a single one gets no separator.
std::string choice_message(std::initializer_list<std::string_view> choices) {
  std::string msg = "Input should be ";
  std::size_t index = 0;
  for (const auto choice : choices) {
    if (index > 0) msg += index + 1 == choices.size() ? " or " : ", ";
    msg += "'" + std::string(choice) + "'";
    ++index;
  }
  return msg;
}

}  // namespace

// A null or a value that is not text gets the same literal_error as an unknown choice.
std::string BodyReader::required_choice(std::string_view name, std::initializer_list<std::string_view> choices) {
  const json::Value* value = find(name);
  if (object_ == nullptr) return {};
  if (value == nullptr) {
    type_issue(name, "Field required", "missing");
    return {};
  }
  if (is_one_of(*value, choices)) return value->get<std::string>();
  issues_.push_back({loc(name), choice_message(choices), "literal_error"});
  return {};
}

std::optional<std::string> BodyReader::optional_choice(std::string_view name,
                                                       std::initializer_list<std::string_view> choices) {
  const json::Value* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // An empty text passes even when it is not among the choices, and comes back as "" rather than
  // nullopt, so callers can tell it from an absent field.
  if (is_one_of(*value, choices) || (value->is_string() && value->get_ref<const std::string&>().empty())) {
    return value->get<std::string>();
  }
  issues_.push_back({loc(name), choice_message(choices), "literal_error"});
  return std::nullopt;
}

// Only JSON true and false are accepted: 0, "true" and null are each reported and give the
// fallback.
bool BodyReader::boolean(std::string_view name, bool fallback) {
  const json::Value* value = find(name);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) {
    type_issue(name, "Input should be a valid boolean", "bool_type");
    return fallback;
  }
  return value->get<bool>();
}

// Absent and null both give nullopt without an issue. Numbers written as text are not converted
// but reported.
std::optional<double> BodyReader::optional_real(std::string_view name) {
  const json::Value* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_boolean() || !is_number(*value)) {
    type_issue(name, "Input should be a valid number", "float_type");
    return std::nullopt;
  }
  if (json::is_big_integer(*value)) {
    // Beyond a double's range it is infinite, as the same number written with an
    // exponent reads (std::stod would throw instead).
    return std::strtod(json::big_integer_digits(*value).c_str(), nullptr);
  }
  return value->get<double>();
}

// Returns a copy, so changes to it do not reach the body being read.
std::optional<json::Value> BodyReader::optional_object(std::string_view name) {
  const json::Value* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_object()) {
    type_issue(name, "Input should be a valid dictionary", "dict_type");
    return std::nullopt;
  }
  return *value;
}

// Unlike optional_object, an explicit null is reported here; only an absent field takes the
// fallback silently.
json::Value BodyReader::object_or(std::string_view name, json::Value fallback) {
  const json::Value* value = find(name);
  if (value == nullptr) return fallback;
  if (!value->is_object()) {
    type_issue(name, "Input should be a valid dictionary", "dict_type");
    return fallback;
  }
  return *value;
}

// The empty object returned on failure lets the caller go on reading and collect further issues.
json::Value BodyReader::required_object(std::string_view name) {
  const json::Value* value = find(name);
  if (object_ == nullptr) return json::Value::object();
  if (value == nullptr) {
    type_issue(name, "Field required", "missing");
    return json::Value::object();
  }
  if (!value->is_object()) {
    type_issue(name, "Input should be a valid dictionary", "dict_type");
    return json::Value::object();
  }
  return *value;
}

// Bad items are reported by index and left out: ["a", 3, "b"] returns "a" and "b" with an issue at
// index 1. Positions in the result therefore match the input only when no issue was added. An
// absent list is simply empty.
std::vector<std::string> BodyReader::text_list(std::string_view name) {
  const json::Value* value = find(name);
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (!value->is_array()) {
    type_issue(name, "Input should be a valid list", "list_type");
    return out;
  }
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& item = (*value)[i];
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      issues_.push_back({validation::child_loc(loc(name), static_cast<std::int64_t>(i)),
                         "Input should be a valid string", "string_type"});
    }
  }
  return out;
}

// Records no issue, and an absent field, a null one and an unusable body all give JSON null.
json::Value BodyReader::any(std::string_view name) const {
  if (object_ == nullptr) return nullptr;
  const auto it = object_->find(std::string(name));
  return it == object_->end() ? json::Value() : *it;
}

// Adds one issue per key outside the list, at this level only; nested objects need a reader of
// their own.
void BodyReader::forbid_extra(std::initializer_list<std::string_view> allowed) {
  if (object_ == nullptr) return;
  for (const auto& [key, value] : object_->items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      issues_.push_back({loc(key), "Extra inputs are not permitted", "extra_forbidden"});
    }
  }
}

// Nested issues go after the ones already here. Clearing them means a later finish() on the nested
// reader does not throw them again. Call this before the outer finish(), or they go unreported.
void BodyReader::absorb(BodyReader& nested) {
  for (auto& issue : nested.issues_) issues_.push_back(std::move(issue));
  nested.issues_.clear();
}

// Throws one error carrying all issues collected so far, and does nothing when there are none.
void BodyReader::finish() {
  if (!issues_.empty()) throw validation::ValidationError(issues_);
}

}  // namespace tarnel::server

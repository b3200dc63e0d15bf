/*
 * Builds the error object of a recorded call from its raw output or from an exception.
 * node_error_from_raw_output chooses by api type which members tell of a failure, then hands them
 * to http_node_error or structured_node_error; exceptions have their own entry. These paths end in
 * make_error, which fixes the object's shape. Lookups go through member, which answers null for
 * what is absent, so the branches need no separate checks for missing members.
 */
#include "server/recording/node_error.hpp"

#include "common/type_name.hpp"
#include "server/recording/node_semantics.hpp"
#include "server/recording/wrapped_payload.hpp"

namespace tarnel::server::recording {

namespace {

// Returns a reference into the object, or to a static null that outlives the call. The object must
// outlive the reference, so do not pass a temporary and keep the result.
const json::Value& member(const json::Value& object, const char* key) {
  static const json::Value null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Text of a message or type member; none for null.
std::optional<std::string> text_of(const json::Value& value) {
  // Values that are not strings become their JSON text, so a numeric code 42 gives "42". Null
  // stays apart from "", which lets a missing type be written as null.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return json::dumps(value);
}

std::string nonempty_or_empty(const json::Value& value) {
  auto text = text_of(value);
  return text ? *text : std::string();
}

// A whole number of 400 or more (booleans and reals are not statuses).
std::optional<std::int64_t> error_status(const json::Value& value) {
  // Both tests must precede the read as a 64-bit integer. 399 gives none and 400 gives 400; the
  // string "404" gives none as well.
  if (!value.is_number_integer() || json::is_big_integer(value)) return std::nullopt;
  const auto status = value.get<std::int64_t>();
  return status >= 400 ? std::optional(status) : std::nullopt;
}

// The first of two members that is non-empty text (or the second as it is).
const json::Value& first_nonempty(const json::Value& object, const char* primary, const char* fallback) {
  const json::Value& first = member(object, primary);
  // Null and "" both count as empty here, so {"message": "", "error": "x"} yields "x". The
  // fallback is not tested and may itself be null.
  if (!nonempty_or_empty(first).empty()) return first;
  return member(object, fallback);
}

json::Value make_error(std::string_view kind, std::string_view source, std::string message, json::Value type,
                       json::Value details) {
  // The same five keys are written for every kind, so readers find type and details even when
  // these are null or {}.
  json::Value error = json::Value::object();
  error["kind"] = std::string(kind);
  error["source"] = std::string(source);
  error["message"] = std::move(message);
  error["type"] = std::move(type);
  error["details"] = std::move(details);
  return error;
}

}  // namespace

json::Value http_node_error(std::string_view source, std::optional<std::int64_t> status,
                            std::optional<std::string> reason, const std::optional<json::Value>& body) {
  // Status 429 with the reason "Too Many Requests" gives "HTTP 429: Too Many Requests" and the
  // type "429". Without a status the type is null.
  std::string message = status ? "HTTP " + std::to_string(*status) : std::string("HTTP error");
  if (reason && !reason->empty()) message += ": " + *reason;
  json::Value details = json::Value::object();
  // A body holding JSON null would still be stored, so a caller that wants no "body" key must pass
  // an empty optional.
  if (body) details["body"] = *body;
  return make_error(node_error_kind::kHttpError, source, std::move(message),
                    status ? json::Value(std::to_string(*status)) : json::Value(), std::move(details));
}

json::Value structured_node_error(std::string_view kind, std::string_view source, const json::Value& message,
                                  const json::Value& error_type, const std::optional<json::Value>& details) {
  // Kept optional because it serves twice: as the fallback message and as the type, where null and
  // "" stay different. A null message with the type "overloaded" gives "overloaded" for both.
  const auto type_text = text_of(error_type);
  std::string text = nonempty_or_empty(message);
  if (text.empty()) text = type_text.value_or("");
  if (text.empty()) text = "Execution error";
  return make_error(kind, source, std::move(text), type_text ? json::Value(*type_text) : json::Value(),
                    details ? *details : json::Value::object());
}

bool is_node_error(const std::optional<json::Value>& error) { return error && json::truthy(*error); }

namespace {

// The error of a body whose read failed: its `error` object.
std::optional<json::Value> read_failure_node_error(const json::Value& raw, std::string_view api_type) {
  const json::Value& error = member(raw, "error");
  // An "error" that is text or null does not mark a failed read; it must be an object, which then
  // becomes the details.
  if (!error.is_object()) return std::nullopt;
  return structured_node_error(node_error_kind::kStreamError, api_type, member(error, "message"), member(error, "type"),
                               error);
}

// The error of a body given up before its end: its `incomplete_details` object.
std::optional<json::Value> incomplete_node_error(const json::Value& raw, std::string_view api_type) {
  const json::Value& incomplete = member(raw, "incomplete_details");
  if (!incomplete.is_object()) return std::nullopt;
  // The reason serves as the type, and therefore also as the message when the object has none.
  return structured_node_error(node_error_kind::kStreamError, api_type, member(incomplete, "message"),
                               member(incomplete, "reason"), incomplete);
}

// The error of a body that did not arrive whole.
std::optional<json::Value> stream_node_error(const json::Value& raw, std::string_view api_type) {
  // A failed read wins when the body carries both marks.
  if (auto failed = read_failure_node_error(raw, api_type)) return failed;
  return incomplete_node_error(raw, api_type);
}

}  // namespace

// Each api type has its own branch, because the recorded outputs keep their status under different
// names. A branch returns none when its failure marks are absent, and so does an api type without
// a branch.
std::optional<json::Value> node_error_from_raw_output(const json::Value& raw, std::string_view api_type) {
  if (!raw.is_object()) return std::nullopt;
  if (api_type == "httpx.Client.send" || api_type == "requests.Session.send" || api_type == "httpx.AsyncClient.send") {
    // The recording client marks a body whose read failed the same way for every
    // HTTP library; the agent met that failure, so the call did not succeed.
    if (auto broken = stream_node_error(raw, api_type)) return broken;
    const auto status = error_status(member(raw, "status_code"));
    if (!status) return std::nullopt;
    const json::Value& body = member(raw, "content");
    // httpx calls the reason phrase reason_phrase and requests calls it reason, so both are tried.
    // Null content is passed as no body, which keeps a "body": null out of the details.
    return http_node_error(api_type, status, text_of(first_nonempty(raw, "reason_phrase", "reason")),
                           body.is_null() ? std::nullopt : std::optional(body));
  }
  if (api_type == "aiohttp.ClientSession._request") {
    // The order differs from the branch above: a failed read comes first, then the status, then an
    // incomplete body. Using stream_node_error here would let incomplete_details hide a 429.
    if (auto failed = read_failure_node_error(raw, api_type)) return failed;
    // An error answer is an HTTP error also when the agent let it go unread, as
    // SDKs do with the body of a 429 or a 500.
    if (const auto status = error_status(member(raw, "status"))) {
      return http_node_error(api_type, status, text_of(member(raw, "reason")), std::nullopt);
    }
    // Reached when there is no status of 400 or more, so an unfinished body is the one failure
    // left to report.
    return incomplete_node_error(raw, api_type);
  }
  if (api_type == "urllib3.HTTPConnectionPool.urlopen") {
    const auto status = error_status(member(raw, "status"));
    if (!status) return std::nullopt;
    // This branch takes no body from the output, so the details stay {}.
    return http_node_error(api_type, status, text_of(member(raw, "reason")), std::nullopt);
  }
  if (api_type == "claude_code.messages") {
    const auto status = error_status(member(raw, "_status_code"));
    if (!status) return std::nullopt;
    json::Value body = json::Value::object();
    // Members whose names start with "_", such as _status_code itself, are left out of the body;
    // the others are copied as they stand.
    for (auto it = raw.begin(); it != raw.end(); ++it) {
      if (!it.key().starts_with("_")) body[it.key()] = it.value();
    }
    return http_node_error(api_type, status, std::nullopt, body);
  }
  if (api_type == "MCP.ClientSession.send_request") {
    // Accepts the boolean true alone: the text "true" or the number 1 does not count. Both
    // spellings of the flag are read, and either one is enough.
    const auto is_true = [](const json::Value& value) { return value.is_boolean() && value.get<bool>(); };
    if (!is_true(member(raw, "isError")) && !is_true(member(raw, "is_error"))) return std::nullopt;
    // Passes the whole output as details, so what the message and code do not cover is kept.
    return structured_node_error(node_error_kind::kReturnedError, api_type, first_nonempty(raw, "message", "error"),
                                 member(raw, "code"), raw);
  }
  if (api_type == "claude_code.tool" || is_traced_tool_api_type(api_type)) {
    const json::Value& status = member(raw, "status");
    // The status is text here, not an HTTP number, and must be exactly "error".
    if (!status.is_string() || status.get_ref<const std::string&>() != "error") return std::nullopt;
    return structured_node_error(node_error_kind::kReturnedError, api_type,
                                 first_nonempty(raw, "error_message", "message"), member(raw, "error_type"), raw);
  }
  return std::nullopt;
}

std::optional<json::Value> extract_node_error_from_output(std::optional<std::string_view> output_json,
                                                          std::string_view api_type) {
  // The result holds copies, not references into the loaded payload, so the payload need not
  // outlive this call.
  return node_error_from_raw_output(load_wrapped_payload(output_json).raw, api_type);
}

json::Value exception_to_node_error(std::string_view type_name, std::string_view message, std::string_view api_type) {
  // An empty message is replaced by the type name, so the message is empty only if both are. The
  // type is the name in either case.
  return make_error(node_error_kind::kException, api_type, std::string(message.empty() ? type_name : message),
                    std::string(type_name), json::Value::object());
}

json::Value exception_to_node_error(const std::exception& error, std::string_view api_type) {
  // The text behind what() belongs to the exception; make_error receives its own copy, so the
  // result may outlive the exception.
  return exception_to_node_error(exception_type_name(error), error.what(), api_type);
}

// Sorting makes the text independent of the order in which make_error fills the object.
std::string node_error_json(const json::Value& error) { return json::dumps(error, json::form_sorted()); }

}  // namespace tarnel::server::recording

#pragma once
// The node error object, the one error format of recorded calls:
// {"details", "kind", "message", "source", "type"}, written with sorted keys
// wherever it is stored or sent.
//   kind    "http_error", "stream_error", "returned_error" or "exception"
//   source  the api type of the call
//   type    HTTP status as text, error type/code/reason, or the failure's type name
//   details {"body": ...} for HTTP errors with a body, the error object or raw
//           output for stream and returned errors, {} otherwise
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::server::recording {

namespace node_error_kind {
inline constexpr std::string_view kHttpError = "http_error";
inline constexpr std::string_view kStreamError = "stream_error";
inline constexpr std::string_view kReturnedError = "returned_error";
inline constexpr std::string_view kException = "exception";
}  // namespace node_error_kind

// "HTTP {status}" (or "HTTP error"), then ": reason" when the reason is not
// empty; details {"body": body} when a body is given.
json::Value http_node_error(std::string_view source, std::optional<std::int64_t> status,
                            std::optional<std::string> reason, const std::optional<json::Value>& body);

// Message: the message, else the error type, else "Execution error". `type` is
// the error type text, or null. Details {} when none.
json::Value structured_node_error(std::string_view kind, std::string_view source, const json::Value& message,
                                  const json::Value& error_type, const std::optional<json::Value>& details);

// The error that a recorded output reports, by api type; none when the output
// is not an error (or its `raw` is not an object).
std::optional<json::Value> extract_node_error_from_output(std::optional<std::string_view> output_json,
                                                          std::string_view api_type);
std::optional<json::Value> node_error_from_raw_output(const json::Value& raw, std::string_view api_type);

// Kind "exception": message the failure's text or, when empty, its type name.
json::Value exception_to_node_error(std::string_view type_name, std::string_view message, std::string_view api_type);
json::Value exception_to_node_error(const std::exception& error, std::string_view api_type);

// The stored and sent text: JSON with sorted keys.
std::string node_error_json(const json::Value& error);

// Whether a call with this error object failed: its Python truthiness, so none,
// null, {}, [], "", 0 and false are no error.
bool is_node_error(const std::optional<json::Value>& error);

}  // namespace tarnel::server::recording

#pragma once
// Trace-chat histories of a run: lists of {"role", "content"} messages, role
// "user" or "assistant", content text.
#include "common/json_text.hpp"

namespace tarnel::storage {

// The history reduced to {"role", "content"} messages (other members dropped).
// Throws BadRequestError naming the first problem: "Trace chat history must be a
// list.", "Trace chat message {i} must be an object.", "Trace chat message {i} has
// invalid role: {role}." (the role as a Python literal, None when missing) or
// "Trace chat message {i} content must be a string.".
json::Value validate_trace_chat_history(const json::Value& history);

// The stored history column read back: empty text, text that is not JSON, JSON
// that is not a list, or a list with any message that would fail validation all
// give an empty list.
json::Value parse_stored_trace_chat_history(const json::Value& stored);

}  // namespace tarnel::storage

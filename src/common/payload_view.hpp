#pragma once
// Display views of recorded payloads and the payload envelope.
//
// Every recorded call keeps its input and output as the envelope
// {"raw": captured data, "to_show": display view}, written in the default JSON
// form (", " and ": " separators, non-ASCII escaped). The recording client
// builds the same views (tarnel/common/payload_view.py);
// tests/fixtures/envelope_view.json pins both. All functions are pure and safe
// to call from any thread; they read the packaged key-exclusion list, which
// throws ExcludePatternsError on first use when the file is bad.
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::payload {

using json::Value;

inline constexpr std::string_view kTraceApiType = "tarnel.trace";
inline constexpr std::string_view kClaudeCodeMessagesApiType = "claude_code.messages";
inline constexpr std::string_view kWebsocketTurnApiType = "websockets.ClientConnection.turn";

// The ordinary view: the complete form without excluded keys and empty lists
// and maps, rebuilt (dense numeric maps become lists), in view form. Any JSON
// value is accepted (a non-map goes through the complete form as it is).
Value filter_dict(const Value& raw);

// Views of a traced call's input and output payloads.
Value build_tarnel_trace_input_to_show(const Value& raw);
Value build_tarnel_trace_output_to_show(const Value& raw);

// The view a writer stores for a call's input and output of `api_type`. An
// output view depends on `raw` and the api type alone, so readers may rebuild it.
Value build_input_to_show(const Value& raw, std::string_view api_type);
Value build_output_to_show(const Value& raw, std::string_view api_type);

// The envelope text {"raw": raw, "to_show": to_show}; never throws on content
// (invalid UTF-8 is written as U+FFFD).
std::string envelope_json(const Value& raw, const Value& to_show);
std::string input_envelope_json(const Value& raw, std::string_view api_type);
std::string output_envelope_json(const Value& raw, std::string_view api_type);

}  // namespace tarnel::payload

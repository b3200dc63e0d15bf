#pragma once
// Recorded server-sent-event lists.
//
// A response body that reads as an event stream is recorded as a list of
// events, each a map of `event`, `id`, `retry` and `data` (in the order their
// fields first appeared, `data` last). `data` is the event's data lines joined
// with "\n", parsed as JSON when that text is JSON (read as Python's json.loads
// reads it: NaN, Infinity, big integers).
//
// The recording client runs the same rules (tarnel/common/sse_events.py);
// tests/fixtures/sse_lists.json pins both. Limits both sides share:
// - data nested deeper than kMaxDataDepth levels stays text;
// - an integer of more than kMaxIntDigits digits (Python's default limit for
//   int/str conversion) keeps its value as text: in `data` the whole data text
//   stays text, a `retry` value stays text;
// - a value of `event`, `id` or `retry` that is not text is written back as
//   compact JSON.
// All functions are pure and safe to call from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::sse {

using json::Value;

inline constexpr int kMaxDataDepth = 512;
inline constexpr std::size_t kMaxIntDigits = 4300;

// Removes the one blank that may follow the colon of a field.
std::string_view strip_optional_sse_space(std::string_view value);

// The joined data text parsed as JSON when it is JSON, else the text.
Value parse_sse_data_value(std::string_view text);

// The events of an event-stream body (a JSON array of event maps), or nullopt
// when `text` is not one. Invalid UTF-8 is first replaced by U+FFFD, as the
// recording client decodes bodies.
std::optional<Value> parse_sse_events(std::string_view text);

// The events' `data` values: "" for none, the value itself for one, else the
// list of them.
Value extract_sse_display_content(const Value& events);

// The "data: " lines of one data value: text gives its parts split at line
// feeds, any other value one line of compact JSON.
std::vector<std::string> serialize_sse_data_lines(const Value& value);

// The event-stream body of `events` as UTF-8: per event "event: ", "id: ",
// "retry: " and "data: " lines in that order, each ended by CR LF, then an
// empty line.
std::string serialize_sse_events(const Value& events);

// A copy of `events` whose data events carry `content`: with one data event the
// content itself; with several the content's items in turn (a content that is
// not a list counts as one item), the rest keeping their data. Without data
// events, `events` unchanged.
Value merge_sse_events_with_content(const Value& events, const Value& content);

}  // namespace tarnel::sse

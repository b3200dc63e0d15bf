/*
 * Turns an event-stream body into a JSON array of event objects and back. Parsing repairs the
 * UTF-8, splits it into lines, gathers fields in one open event with its data lines held beside
 * it, and closes that event at an empty line and at the end of the body. Writing walks the event
 * objects and splits text data into lines again. The remaining functions read or replace the data
 * values of such an array, and no state is kept between calls.
 */
#include "common/sse_events.hpp"

#include <charconv>
#include <cstdint>

#include "common/unicode.hpp"

namespace tarnel::sse {

namespace {

// Fixes the order in which serialize_sse_events writes these fields, whatever order the event
// holds them in.
constexpr std::string_view kNamedFields[] = {"event", "id", "retry"};

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A cheap screen over raw text: the run may sit inside a string or a fraction, so a hit only means
// that the parsed value must be walked.
bool has_digit_run_longer_than(std::string_view text, std::size_t limit) {
  std::size_t run = 0;
  for (const char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > limit) return true;
  }
  return false;
}

// Python's json.loads refuses integers of more than kMaxIntDigits digits.
bool holds_overlong_integer(const Value& value) {
  if (json::is_big_integer(value)) {
    std::string digits = json::big_integer_digits(value);
    // The sign does not count towards the limit.
    if (!digits.empty() && digits.front() == '-') digits.erase(0, 1);
    return digits.size() > kMaxIntDigits;
  }
  if (!value.is_structured()) return false;
  for (const Value& member : value) {
    if (holds_overlong_integer(member)) return true;
  }
  return false;
}

// A retry value of ASCII digits as the whole number it spells.
Value whole_number(std::string_view digits) {
  // Tries signed 64 bits, then unsigned, then a big integer: 9223372036854775808 fails the first
  // and fits the second, 18446744073709551616 fails both.
  std::int64_t small = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), small).ec == std::errc()) return Value(small);
  std::uint64_t large = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), large).ec == std::errc()) return Value(large);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return json::make_big_integer(digits);
}

Value field_value(std::string_view name, std::string_view value) {
  // The limit applies to the digits as written, leading zeros included. A retry such as "-5" or
  // "1.5" stays text.
  if (name == "retry" && is_ascii_digits(value) && value.size() <= kMaxIntDigits) return whole_number(value);
  return Value(std::string(value));
}

// Closes the current event into `events` when it holds anything.
void end_event(Value& event, std::vector<std::string_view>& data_lines, Value& events) {
  // Counts lines, not characters: a lone "data:" leaves one empty line, so the event still gets a
  // data member.
  if (!data_lines.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < data_lines.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined.append(data_lines[i]);
    }
    event["data"] = parse_sse_data_value(joined);
    data_lines.clear();
  }
  // Repeated empty lines and blocks of comments alone add no event.
  if (event.empty()) return;
  events.push_back(std::move(event));
  event = Value::object();
}

std::string field_text(const Value& value) {
  if (value.is_string()) return unicode::replace_invalid_utf8(value.get_ref<const std::string&>());
  return json::dumps(value, json::form_compact());
}

}  // namespace

std::string_view strip_optional_sse_space(std::string_view value) {
  return (!value.empty() && value.front() == ' ') ? value.substr(1) : value;
}

Value parse_sse_data_value(std::string_view text) {
  Value value;
  try {
    value = json::parse_tolerant(text, kMaxDataDepth);
  } catch (const json::ParseError&) {
    return Value(std::string(text));
  }
  // The text scan comes first so that the tree is walked only when it could hold such an integer.
  // A JSON string of 5000 digits passes the scan but not the walk, and stays parsed.
  if (has_digit_run_longer_than(text, kMaxIntDigits) && holds_overlong_integer(value)) return Value(std::string(text));
  return value;
}

std::optional<Value> parse_sse_events(std::string_view body) {
  const std::string text = unicode::replace_invalid_utf8(body);
  if (unicode::py_strip(text).empty()) return std::nullopt;
  Value events = Value::array();
  Value event = Value::object();
  // Views into text, the repaired copy, which must outlive the last end_event.
  std::vector<std::string_view> data_lines;
  bool saw_stream_line = false;
  for (const std::string_view line : unicode::py_splitlines(text)) {
    if (line.empty()) {
      end_event(event, data_lines, events);
      continue;
    }
    saw_stream_line = true;
    if (line.front() == ':') continue;
    const std::size_t colon = line.find(':');
    // Without a colon the position is npos and substr takes the whole line, so a bare "data" is a
    // data field with an empty value.
    const std::string_view name = line.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : strip_optional_sse_space(line.substr(colon + 1));
    if (name == "data") {
      data_lines.push_back(value);
    } else if (name == "event" || name == "id" || name == "retry") {
      // A repeated field overwrites its earlier value, whereas data lines add up.
      event[std::string(name)] = field_value(name, value);
    } else {
      // One unknown field name rejects the whole body, which keeps a JSON document or prose from
      // passing as a stream.
      return std::nullopt;
    }
  }
  // The last event may lack its closing empty line.
  end_event(event, data_lines, events);
  if (!saw_stream_line || events.empty()) return std::nullopt;
  return events;
}

Value extract_sse_display_content(const Value& events) {
  Value values = Value::array();
  for (const Value& event : events) {
    if (event.is_object() && event.contains("data")) values.push_back(event.at("data"));
  }
  if (values.empty()) return Value("");
  // One event with data [1,2] therefore gives the same result as two events with data 1 and 2.
  if (values.size() == 1) return values[0];
  return values;
}

std::vector<std::string> serialize_sse_data_lines(const Value& value) {
  if (!value.is_string()) return {json::dumps(value, json::form_compact())};
  const std::string text = unicode::replace_invalid_utf8(value.get_ref<const std::string&>());
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t cut = text.find('\n'); cut != std::string::npos; cut = text.find('\n', start)) {
    lines.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  // Pushed even when empty: "a\n" gives "a" and "", which parsing joins to "a\n" again.
  lines.push_back(text.substr(start));
  return lines;
}

std::string serialize_sse_events(const Value& events) {
  std::string body;
  for (const Value& event : events) {
    if (!event.is_object()) continue;
    for (const std::string_view name : kNamedFields) {
      const auto found = event.find(name);
      if (found != event.end()) body.append(name).append(": ").append(field_text(*found)).append("\r\n");
    }
    const auto data = event.find("data");
    if (data != event.end()) {
      for (const std::string& line : serialize_sse_data_lines(*data)) body.append("data: ").append(line).append("\r\n");
    }
    body.append("\r\n");
  }
  return body;
}

Value merge_sse_events_with_content(const Value& events, const Value& content) {
  std::vector<std::size_t> data_positions;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].is_object() && events[i].contains("data")) data_positions.push_back(i);
  }
  if (data_positions.empty()) return events;
  Value merged = events;
  if (data_positions.size() == 1) {
    merged[data_positions[0]]["data"] = content;
    return merged;
  }
  Value single = Value::array();
  // The comma expression puts a content that is not an array into single, which lives as long as
  // the reference to it.
  const Value& items = content.is_array() ? content : (single.push_back(content), single);
  // With data events at 0, 2 and 3 and two items, events 0 and 2 change and 3 keeps its data.
  for (std::size_t i = 0; i < data_positions.size() && i < items.size(); ++i) {
    merged[data_positions[i]]["data"] = items[i];
  }
  return merged;
}

}  // namespace tarnel::sse

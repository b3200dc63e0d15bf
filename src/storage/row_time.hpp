#pragma once
// The time form of run and LLM-call rows: UTC "%Y-%m-%d %H:%M:%S", the fraction
// of a second dropped (cut, not rounded).
#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace tarnel::storage {

std::string format_row_time(std::chrono::sys_time<std::chrono::microseconds> moment);

// The current time in row form.
std::string row_time_now();

// A date and time as a caller holds it: the wall-clock reading and, when the
// time is zoned, its offset from UTC (east positive). Without an offset the
// reading is taken as UTC.
struct DateTime {
  std::chrono::sys_time<std::chrono::microseconds> wall_clock;
  std::optional<std::chrono::seconds> utc_offset;
};

// A run's creation time as `add_run` accepts it: none, text (stored as given) or
// a date and time.
using RunTimestamp = std::variant<std::monostate, std::string, DateTime>;

// None and text pass unchanged; a date and time becomes row form in UTC.
std::optional<std::string> serialize_timestamp(const RunTimestamp& timestamp);

}  // namespace tarnel::storage

#pragma once
// Date-times written as ISO 8601 text, read as Python's datetime.fromisoformat
// reads the extended forms: "YYYY-MM-DD", optionally followed by one
// separator character ("T" or a blank, in practice) and "HH", "HH:MM",
// "HH:MM:SS" or "HH:MM:SS" with a fraction of 1 to 6 digits (more are cut),
// then optionally "Z" or an offset "+HH:MM[:SS[.ffffff]]". The compact forms
// without "-" and ":" are not read.
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::iso_time {

struct LocalDateTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> utc_offset_seconds;  // none for a naive time
};

// The fields of `text`, or none when it is not such a date-time or names an
// impossible date or time.
std::optional<LocalDateTime> parse_iso(std::string_view text);

// "%Y-%m-%d %H:%M:%S" of the wall-clock fields (no fraction, no zone).
std::string format_row_form(const LocalDateTime& moment);

}  // namespace tarnel::iso_time

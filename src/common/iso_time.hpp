#pragma once
// Date-times written as ISO 8601 text, read exactly as CPython 3.11's
// datetime.fromisoformat reads them: a date "YYYY-MM-DD", "YYYYMMDD",
// "YYYY-Www[-D]" or "YYYYWww[D]", optionally followed by any one separator
// character and a time "HH[[:]MM[[:]SS]]" with an optional fraction
// after "." or "," (digits past the sixth are cut), then optionally "Z" or an
// offset "+HH[[:]MM[[:]SS[.ffffff]]]" strictly within a day. "24:00", leap
// seconds and a lower-case "z" are refused, as Python refuses them (a
// lower-case "t" is just another separator).
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::iso_time {

struct LocalDateTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> utc_offset_seconds;  // none for a naive time
  int utc_offset_microseconds = 0;         // the offset's fraction of a second, with its sign
};

// The fields of `text`, or none when it is not such a date-time or names an
// impossible date or time. The fields are the wall-clock reading: a zoned time
// converted to UTC can fall outside the years 1..9999.
std::optional<LocalDateTime> parse_iso(std::string_view text);

// "%Y-%m-%d %H:%M:%S" of the wall-clock fields (no fraction, no zone).
std::string format_row_form(const LocalDateTime& moment);

}  // namespace tarnel::iso_time

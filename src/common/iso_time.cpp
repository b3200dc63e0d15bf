#include "common/iso_time.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/unicode.hpp"

// The reading below follows the C implementation behind CPython 3.11's
// datetime.fromisoformat step by step, quirks included (text after the last
// time field is ignored when an offset follows; "Z" only has to be followed by
// the end or a NUL), so that a caller gets exactly the time Python would. Like
// that implementation it reads the date and the time as UTF-8 bytes (a
// character past the end reads as NUL) and only the separator as a character.
namespace tarnel::iso_time {
namespace {

class Text {
 public:
  explicit Text(std::string_view text) : text_(text) {}
  std::size_t size() const { return text_.size(); }
  char at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }

 private:
  std::string_view text_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Adds `count` digits at `pos` to `out`; false at the first non-digit.
bool read_digits(const Text& text, std::size_t& pos, std::size_t count, int& out) {
  for (std::size_t i = 0; i < count; ++i, ++pos) {
    const char c = text.at(pos);
    if (!is_digit(c)) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Where the date ends and the one separator character stands, or none.
std::optional<std::size_t> separator_position(const Text& text) {
  if (text.size() == 7) return 7;
  if (text.at(4) == '-') {
    if (text.at(5) != 'W') return 10;         // YYYY-MM-DD
    if (text.at(8) != '-') return 8;          // YYYY-Www
    if (text.size() == 9) return std::nullopt;
    // YYYY-Www-D, unless a digit follows: then YYYY-Www, "-" separating the time.
    return text.size() > 10 && is_digit(text.at(10)) ? 8 : 10;
  }
  if (text.at(4) != 'W') return 8;  // YYYYMMDD
  // YYYYWww or YYYYWwwD: guessed from how many digits follow.
  std::size_t end = 7;
  while (end < text.size() && is_digit(text.at(end))) ++end;
  if (end < 9) return end;
  return end % 2 == 0 ? 7 : 8;
}

// The calendar date of ISO year `iso_year`, week `week`, day `day_of_week` (1 is Monday).
bool week_date(int iso_year, int week, int day_of_week, LocalDateTime& out) {
  using namespace std::chrono;
  if (week < 1 || week > 53) return false;
  if (week == 53) {
    // A year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year.
    const weekday first{sys_days{year{iso_year} / January / 1}};
    if (!(first == Thursday || (first == Wednesday && is_leap(iso_year)))) return false;
  }
  if (day_of_week < 1 || day_of_week > 7) return false;
  const sys_days january_4{year{iso_year} / January / 4};
  const sys_days week1_monday = january_4 - (weekday{january_4} - Monday);
  const year_month_day date{week1_monday + days{(week - 1) * 7 + day_of_week - 1}};
  out.year = static_cast<int>(date.year());
  out.month = static_cast<int>(static_cast<unsigned>(date.month()));
  out.day = static_cast<int>(static_cast<unsigned>(date.day()));
  return true;
}

// "YYYY-MM-DD", "YYYYMMDD", "YYYY-Www[-D]" or "YYYYWww[D]"; `length` is where the separator stands.
bool parse_date(const Text& text, std::size_t length, LocalDateTime& out) {
  std::size_t pos = 0;
  out.year = 0;
  if (!read_digits(text, pos, 4, out.year)) return false;
  const bool dashes = text.at(pos) == '-';
  if (dashes) ++pos;
  if (text.at(pos) == 'W') {
    ++pos;
    int week = 0;
    int weekday = 1;
    if (!read_digits(text, pos, 2, week)) return false;
    if (pos < length) {
      if (dashes && text.at(pos++) != '-') return false;
      weekday = 0;
      if (!read_digits(text, pos, 1, weekday)) return false;
    }
    // Week dates of year 0 fall before 0001-01-01.
    return out.year >= 1 && week_date(out.year, week, weekday, out);
  }
  out.month = out.day = 0;
  if (!read_digits(text, pos, 2, out.month)) return false;
  if (dashes && text.at(pos++) != '-') return false;
  return read_digits(text, pos, 2, out.day);
}

enum class FieldsEnd { at_end, before_more };

// "HH[[:]MM[[:]SS]][{.,}fraction]" from `pos`, with the fields ending at `end`
// (the offset's sign, or the end of the text). Only 6 digits of the fraction
// count; more are cut. Tells whether text other than a NUL follows.
std::optional<FieldsEnd> parse_clock(const Text& text, std::size_t pos, std::size_t end, int& hour, int& minute,
                                     int& second, int& microsecond) {
  hour = minute = second = microsecond = 0;
  int* const fields[] = {&hour, &minute, &second};
  bool colons = true;
  for (int i = 0; i < 3; ++i) {
    if (!read_digits(text, pos, 2, *fields[i])) return std::nullopt;
    const char c = text.at(pos++);
    if (i == 0) colons = c == ':';
    if (pos >= end) return c != '\0' ? FieldsEnd::before_more : FieldsEnd::at_end;
    if (colons && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (colons) return std::nullopt;
    --pos;
  }
  const std::size_t count = std::min<std::size_t>(end - pos, 6);
  if (!read_digits(text, pos, count, microsecond)) return std::nullopt;
  for (std::size_t i = count; i < 6; ++i) microsecond *= 10;
  while (is_digit(text.at(pos))) ++pos;
  return text.at(pos) != '\0' ? FieldsEnd::before_more : FieldsEnd::at_end;
}

// The time after the separator, from `pos`: the clock, then "Z" or an offset.
bool parse_time(const Text& text, std::size_t pos, LocalDateTime& out) {
  std::size_t zone = pos;
  do {
    const char c = text.at(zone);
    if (c == 'Z' || c == '+' || c == '-') break;
  } while (++zone < text.size());

  const auto clock = parse_clock(text, pos, zone, out.hour, out.minute, out.second, out.microsecond);
  if (!clock) return false;
  if (zone >= text.size()) return *clock == FieldsEnd::at_end;
  if (text.at(zone) == 'Z') {
    out.utc_offset_seconds = 0;
    return text.at(zone + 1) == '\0';
  }
  const int sign = text.at(zone) == '-' ? -1 : 1;
  int hours = 0, minutes = 0, seconds = 0, microseconds = 0;
  const auto offset = parse_clock(text, zone + 1, text.size(), hours, minutes, seconds, microseconds);
  if (offset != FieldsEnd::at_end) return false;
  // Minutes and seconds of an offset are not range-checked: "+05:99" is 6:39.
  const long long total = sign * ((hours * 3600LL + minutes * 60LL + seconds) * 1'000'000LL + microseconds);
  if (total <= -86'400'000'000LL || total >= 86'400'000'000LL) return false;
  const int whole_seconds = sign * (hours * 3600 + minutes * 60 + seconds);
  // A zero whole-second offset is UTC; its fraction is dropped.
  out.utc_offset_seconds = whole_seconds;
  out.utc_offset_microseconds = whole_seconds == 0 ? 0 : sign * microseconds;
  return true;
}

}  // namespace

std::optional<LocalDateTime> parse_iso(std::string_view input) {
  const Text text(input);
  if (text.size() < 7) return std::nullopt;
  const auto separator = separator_position(text);
  if (!separator) return std::nullopt;
  LocalDateTime out;
  if (!parse_date(text, *separator, out)) return std::nullopt;
  if (text.size() > *separator) {
    // The separator is any one character, however many bytes it takes.
    std::size_t time_start = *separator;
    char32_t separator_character = 0;
    if (!unicode::decode_at(input, time_start, separator_character)) return std::nullopt;
    if (!parse_time(text, time_start, out)) return std::nullopt;
  }
  if (out.year < 1 || out.year > 9999 || out.month < 1 || out.month > 12 || out.day < 1 ||
      out.day > days_in_month(out.year, out.month) || out.hour > 23 || out.minute > 59 || out.second > 59) {
    return std::nullopt;
  }
  return out;
}

std::string format_row_form(const LocalDateTime& moment) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", moment.year, moment.month, moment.day,
                moment.hour, moment.minute, moment.second);
  return buffer;
}

}  // namespace tarnel::iso_time

#include "common/iso_time.hpp"

#include <cstdio>

namespace tarnel::iso_time {
namespace {

// Reads exactly `count` ASCII digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, int count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// "HH[:MM[:SS[.f{1,6}]]]" from `pos`; the whole rest must be consumed up to `end`.
bool parse_time(std::string_view text, std::size_t& pos, std::size_t end, int& hour, int& minute, int& second,
                int& microsecond) {
  minute = second = microsecond = 0;
  if (!digits(text, pos, 2, hour)) return false;
  if (pos < end && text[pos] == ':') {
    ++pos;
    if (!digits(text, pos, 2, minute)) return false;
    if (pos < end && text[pos] == ':') {
      ++pos;
      if (!digits(text, pos, 2, second)) return false;
      if (pos < end && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        int count = 0;
        int value = 0;
        while (pos < end && text[pos] >= '0' && text[pos] <= '9') {
          if (count < 6) value = value * 10 + (text[pos] - '0');
          ++count;
          ++pos;
        }
        if (count == 0) return false;
        for (int i = count; i < 6; ++i) value *= 10;
        microsecond = value;
      }
    }
  }
  return pos == end && hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace

std::optional<LocalDateTime> parse_iso(std::string_view text) {
  LocalDateTime out;
  std::size_t pos = 0;
  if (!digits(text, pos, 4, out.year) || pos >= text.size() || text[pos++] != '-' ||
      !digits(text, pos, 2, out.month) || pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, out.day)) {
    return std::nullopt;
  }
  if (out.year < 1 || out.month < 1 || out.month > 12 || out.day < 1 ||
      out.day > days_in_month(out.year, out.month)) {
    return std::nullopt;
  }
  if (pos == text.size()) return out;
  ++pos;  // the separator: any one character
  if (pos >= text.size()) return std::nullopt;

  std::size_t zone = text.find_first_of("Z+-", pos);
  const std::size_t time_end = zone == std::string_view::npos ? text.size() : zone;
  if (!parse_time(text, pos, time_end, out.hour, out.minute, out.second, out.microsecond)) return std::nullopt;
  if (zone == std::string_view::npos) return out;
  if (text[zone] == 'Z') {
    if (zone + 1 != text.size()) return std::nullopt;
    out.utc_offset_seconds = 0;
    return out;
  }
  const int sign = text[zone] == '-' ? -1 : 1;
  std::size_t offset_pos = zone + 1;
  int hours = 0, minutes = 0, seconds = 0, micros = 0;
  if (!parse_time(text, offset_pos, text.size(), hours, minutes, seconds, micros)) return std::nullopt;
  out.utc_offset_seconds = sign * (hours * 3600 + minutes * 60 + seconds);
  return out;
}

std::string format_row_form(const LocalDateTime& moment) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", moment.year, moment.month, moment.day,
                moment.hour, moment.minute, moment.second);
  return buffer;
}

}  // namespace tarnel::iso_time

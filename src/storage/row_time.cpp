/*
 * Renders times as UTC text to the second, the form that stored rows use.
 */
#include "storage/row_time.hpp"

#include <fmt/format.h>

namespace tarnel::storage {

std::string format_row_time(std::chrono::sys_time<std::chrono::microseconds> moment) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so half a second before 1970 gives 23:59:59 of the previous day
  // and the clock part is never negative.
  const auto second = floor<seconds>(moment);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss clock{second - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::string row_time_now() {
  return format_row_time(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

std::optional<std::string> serialize_timestamp(const RunTimestamp& timestamp) {
  if (std::holds_alternative<std::monostate>(timestamp)) return std::nullopt;
  // Text passes through unparsed.
  if (const auto* text = std::get_if<std::string>(&timestamp)) return *text;
  const auto& date_time = std::get<DateTime>(timestamp);
  auto utc = date_time.wall_clock;
  // 14:00 at offset +2 hours becomes 12:00; without an offset the wall clock is taken as UTC.
  if (date_time.utc_offset) utc -= *date_time.utc_offset;
  return format_row_time(utc);
}

}  // namespace tarnel::storage

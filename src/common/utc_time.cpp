/*
 * Splits a time point into its UTC calendar day and the time within that day, and prints both as
 * ISO 8601 text.
 */
#include "common/utc_time.hpp"

#include <fmt/format.h>

namespace tarnel::utc_time {

std::string format_iso_utc(std::chrono::sys_time<std::chrono::microseconds> moment) {
  using namespace std::chrono;
  // floor, not duration_cast: the day of a time before 1970 is the earlier one.
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  // Flooring keeps this difference from being negative: one microsecond before 1970 is 1969-12-31
  // at 23:59:59.999999.
  const hh_mm_ss clock{moment - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto fraction = clock.subseconds().count(); fraction != 0) {
    // Padded on the left, so 1500 microseconds print as .001500.
    out += fmt::format(".{:06}", fraction);
  }
  out += "+00:00";
  return out;
}

std::string utc_now_iso() {
  return format_iso_utc(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace tarnel::utc_time

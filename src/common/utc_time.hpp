#pragma once
// Current time as the ISO 8601 text stored on annotation and prior records, in the
// exact form the recording client writes.
#include <chrono>
#include <string>

namespace tarnel::utc_time {

// `moment` as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", with ".ffffff" left out when the
// microseconds are zero. Microseconds, as the recording client's clock has, so that
// every time of its range (years 1 to 9999) is representable.
std::string format_iso_utc(std::chrono::sys_time<std::chrono::microseconds> moment);

// format_iso_utc of the current time, cut (not rounded) to the microsecond.
std::string utc_now_iso();

}  // namespace tarnel::utc_time

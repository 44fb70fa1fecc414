// UTC time as text: the RFC 3339 form of stored records, and a compact stamp for file names.
#pragma once

#include <chrono>
#include <string>

namespace base {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

TimePoint utc_now();

// YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits only when not zero, then +00:00.
std::string rfc3339(TimePoint time);
std::string rfc3339_now();

// YYYYMMDDTHHMMSS.mmmZ: sorts by time and is a valid file name everywhere.
std::string file_stamp(TimePoint time);

}  // namespace base

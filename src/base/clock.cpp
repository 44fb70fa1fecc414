/*
 * Both text forms come from one split of a nanosecond UTC time point into calendar fields, so the
 * record form and the file stamp always agree on date and second and differ only in layout and in
 * how much of the fraction they keep.
 */
#include "base/clock.h"

#include <fmt/format.h>

namespace base {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long long nanos;  // within the second
};

// Flooring to days rounds toward the past, so times before 1970 still give a time of day between 0
// and 24 hours.
Civil split(TimePoint time) {
  using namespace std::chrono;
  auto day_start = floor<days>(time);
  year_month_day date{day_start};
  auto in_day = time - day_start;
  auto secs = floor<seconds>(in_day);
  hh_mm_ss<seconds> clock{secs};
  return Civil{
      .year = static_cast<int>(date.year()),
      .month = static_cast<unsigned>(date.month()),
      .day = static_cast<unsigned>(date.day()),
      .hour = static_cast<unsigned>(clock.hours().count()),
      .minute = static_cast<unsigned>(clock.minutes().count()),
      .second = static_cast<unsigned>(clock.seconds().count()),
      .nanos = (in_day - secs).count(),
  };
}

}  // namespace

TimePoint utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string rfc3339(TimePoint time) {
  Civil c = split(time);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // The shortest of 3, 6 or 9 digits that loses nothing: 500000000 ns gives ".500", 1234 ns
    // gives ".000001234".
    if (c.nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", c.nanos / 1'000'000);
    } else if (c.nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", c.nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", c.nanos);
    }
  }
  text += "+00:00";
  return text;
}

std::string rfc3339_now() { return rfc3339(utc_now()); }

// The fraction is cut to whole milliseconds, never rounded: 999999999 ns gives ".999", so the
// second never rolls over.
std::string file_stamp(TimePoint time) {
  Civil c = split(time);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanos / 1'000'000);
}

}  // namespace base

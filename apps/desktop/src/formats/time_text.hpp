#pragma once
// Date-time text: RFC 3339 (written and read) and RFC 2822 / RFC 5322 (read, and written in local
// time).
//
// RFC 3339 as written here: 2026-05-07T09:05:03+08:00 — the date, T, the time to the second, a
// fraction only when it is not zero (3, 6 or 9 digits, the fewest that hold it), then the offset
// as ±HH:MM. UTC is +00:00, never Z.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cv::timetext {

using TimePoint = std::chrono::system_clock::time_point;

// An instant together with the UTC offset its text gave (seconds east of UTC).
struct ZonedTime {
  TimePoint time;
  int offset_seconds = 0;
};

// The instant written at the given offset.
std::string to_rfc3339(TimePoint t, int offset_seconds);
std::string to_rfc3339(const ZonedTime& z);
// The instant in the local time zone with its local offset.
std::string to_rfc3339_local(TimePoint t);
std::string now_local_rfc3339();

// The instant of a whole second and a fraction of it (0 to 999,999,999 ns), or nullopt when the
// clock cannot hold it. The clock counts nanoseconds in 64 bits (years 1678 to 2262): a date
// outside that span is not a time this program can hold, rather than an overflow.
std::optional<TimePoint> checked_time(std::chrono::sys_seconds whole, std::chrono::nanoseconds fraction);

// Reads RFC 3339 text (T or t or a space between date and time, Z or ±HH:MM, any fraction).
// nullopt when the text is not one.
std::optional<ZonedTime> parse_rfc3339(std::string_view text);

// Reads an RFC 5322 date-time with the obsolete forms it allows: optional day name (which must
// match the date), two- and three-digit years, optional seconds, comments and folding white
// space, zone names UT/GMT/EST/EDT/CST/CDT/MST/MDT/PST/PDT and military letters (as +0000).
// Names are case-insensitive. nullopt when the text is not valid.
std::optional<ZonedTime> parse_rfc2822(std::string_view text);

// "Thu, 7 May 2026 09:05:03 +0800": the instant in local time with the local offset.
std::string to_rfc2822_local(TimePoint t);
std::string now_local_rfc2822();

// Seconds east of UTC of the local zone at that instant (localtime_r / tm_gmtoff).
int local_offset_seconds(TimePoint t);

}  // namespace cv::timetext

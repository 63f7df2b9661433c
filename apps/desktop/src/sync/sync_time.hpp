#pragma once
// Time texts of the sync client: every time is UTC with nanosecond precision. JSON carries
// "…Z", the database "…+00:00"; a fraction is written only when non-zero (3, 6 or 9 digits).
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::sync {

// An instant as whole seconds since the epoch and the nanoseconds past them (0 to 999,999,999).
// A server may send any four-digit year (9999-12-31 as "never", say); nanoseconds alone in 64
// bits would only reach the years 1678 to 2262.
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  std::int32_t nanos = 0;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

UtcTime utc_now();
std::string format_z(UtcTime t);         // 2025-03-01T08:15:30.120Z
std::string format_db(UtcTime t);        // 2025-03-01T08:15:30.120+00:00
std::string format_log(UtcTime t);       // 2025-03-01 08:15:30.120 UTC

// Strict reading: date, T/t/space, time with optional fraction, optional white space, then Z/z,
// ±hh:mm or UTC (any case), optional white space. nullopt for anything else.
std::optional<UtcTime> parse_datetime(std::string_view text);

// The id texts that the page sends: optional sign, digits only, signed 64-bit range. On failure
// `reason` gets the standard integer-parse reason.
std::optional<std::int64_t> parse_id(std::string_view text, std::string* reason = nullptr);

}  // namespace cv::sync

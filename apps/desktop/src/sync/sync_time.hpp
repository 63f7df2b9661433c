#pragma once
// Time texts of the sync client: every time is UTC with nanosecond precision. JSON carries
// "…Z", the database "…+00:00"; a fraction is written only when non-zero (3, 6 or 9 digits).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cv::sync {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();
std::string format_z(UtcTime t);         // 2025-03-01T08:15:30.120Z
std::string format_db(UtcTime t);        // 2025-03-01T08:15:30.120+00:00
std::string format_log(UtcTime t);       // 2025-03-01 08:15:30.120 UTC

// Strict reading: date, T/t/space, time with optional fraction, optional white space, then Z/z,
// ±hh:mm or UTC (any case), optional white space. nullopt for anything else, and for a date
// outside the span the clock holds (years 1678 to 2262). On failure `reason` says which.
std::optional<UtcTime> parse_datetime(std::string_view text, std::string* reason = nullptr);

// The id texts that the page sends: optional sign, digits only, signed 64-bit range. On failure
// `reason` gets the standard integer-parse reason.
std::optional<std::int64_t> parse_id(std::string_view text, std::string* reason = nullptr);

}  // namespace cv::sync

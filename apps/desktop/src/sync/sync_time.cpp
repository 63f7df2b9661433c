/*
 * Converts between UtcTime and its text forms. The three public formatters share format_with and
 * differ only in separator and suffix. Parsing works left to right over fixed positions, then over
 * the optional fraction and the zone, and checks the calendar last, so the result is a UTC instant
 * whatever offset the text carried. Whole seconds and nanoseconds stay apart throughout, which
 * keeps far years in range.
 */
#include "sync/sync_time.hpp"

#include "formats/id_text.hpp"

#include <cctype>
#include <cstdint>
#include <fmt/format.h>

namespace cv::sync {
namespace {

using namespace std::chrono;

// Picks the shortest of three widths that loses nothing, so the coarser test comes first:
// 120000000 gives ".120", 120500000 gives ".120500" and 120500001 needs all nine digits.
std::string fraction(std::int32_t n) {
  if (n == 0) return "";
  if (n % 1000000 == 0) return fmt::format(".{:03}", n / 1000000);
  if (n % 1000 == 0) return fmt::format(".{:06}", n / 1000);
  return fmt::format(".{:09}", n);
}

std::string year_text(int y) {
  // Only an offset carries a four-digit year past the end: such a year is written with its sign,
  // as ISO 8601 writes years beyond four digits, rather than wrapped or cut.
  if (y < 0 || y > 9999) return fmt::format("{:+05}", y);
  return fmt::format("{:04}", y);
}

std::string format_with(UtcTime t, char sep, std::string_view suffix) {
  // Rounds down rather than toward zero, so the time of day is not negative before 1970: one
  // second before the epoch is 1969-12-31 with 23:59:59 left over.
  auto day = floor<days>(t.seconds);
  year_month_day ymd{day};
  hh_mm_ss tod{t.seconds - day};
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}{}{}", year_text(static_cast<int>(ymd.year())),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(), fraction(t.nanos),
                     suffix);
}

// Reads exactly n digits with its own bounds check, and leaves out untouched on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

UtcTime utc_now() {
  auto now = system_clock::now();
  // Rounding down keeps the remainder between 0 and 999,999,999, as UtcTime requires.
  auto whole = floor<seconds>(now);
  return {whole, static_cast<std::int32_t>(duration_cast<nanoseconds>(now - whole).count())};
}
std::string format_z(UtcTime t) { return format_with(t, 'T', "Z"); }
std::string format_db(UtcTime t) { return format_with(t, 'T', "+00:00"); }
std::string format_log(UtcTime t) { return format_with(t, ' ', " UTC"); }

std::optional<UtcTime> parse_datetime(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test stands before the first direct index; 19 is the length of a date and time
  // without fraction or zone.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int count = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits past the ninth are read but dropped, so a longer fraction is cut, not rounded.
      if (count < 9) {
        frac_ns = frac_ns * 10 + (s[i] - '0');
        ++count;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    // Pads to nanoseconds: ".12" gives 12 and then seven more zeros, 120000000.
    for (; count < 9; ++count) frac_ns *= 10;
  }
  while (i < s.size() && is_ws(s[i])) ++i;
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 3 <= s.size() && (s[i] == 'U' || s[i] == 'u') && (s[i + 1] == 'T' || s[i + 1] == 't') &&
             (s[i + 2] == 'C' || s[i + 2] == 'c')) {
    i += 3;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // The sign comes from the character, not from the hour, so "-00:30" still gives -30.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  while (i < s.size() && is_ws(s[i])) ++i;
  if (i != s.size()) return std::nullopt;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses days the month lacks, such as 30 February, and day 0.
  if (!ymd.ok()) return std::nullopt;
  if (se == 60) se = 59;  // a leap second reads as the second before it
  // Every four-digit year and offset fits in whole seconds; the fraction stays apart.
  sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_min};
  return UtcTime{whole, static_cast<std::int32_t>(frac_ns)};
}

std::optional<std::int64_t> parse_id(std::string_view s, std::string* reason) {
  auto id = cv::parse_i64(s);
  if (!id) {
    if (reason) *reason = id.error;
    return std::nullopt;
  }
  return id.value;
}

}  // namespace cv::sync

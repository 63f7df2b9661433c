/*
 * Turns clock instants into RFC 3339 and RFC 2822 text and reads such text back. Writing shifts
 * the instant by its offset, splits it into Civil calendar fields and formats those together with
 * the offset. Reading moves a Cursor over the text, gathers numbers and names, and passes them to
 * from_civil, which undoes the offset and lets checked_time refuse what the clock cannot hold. The
 * offset read is returned beside the instant, so the text's own wall-clock time can be written
 * again.
 */
#include "formats/time_text.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace cv::timetext {
namespace {

using namespace std::chrono;

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fields are wall-clock values with the offset already applied. The offset itself is not stored
// here, so a writer must give offset_text the same one it gave civil_at.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;  // 0..999'999'999
  unsigned weekday;    // 0 = Sunday
};

// Adds the offset and then reads the shifted instant as if it were UTC, which gives local fields
// without any time zone data.
Civil civil_at(TimePoint t, int offset_seconds) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + seconds(offset_seconds);
  // Floor, not truncation, keeps `rest` non-negative before 1970: one second before the epoch is
  // day -1 with 86399 seconds left, hence 23:59:59.
  auto days = floor<std::chrono::days>(ns);
  auto rest = ns - days;
  year_month_day ymd{sys_days{days}};
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  auto secs = duration_cast<seconds>(rest);
  c.hour = static_cast<unsigned>(secs.count() / 3600);
  c.minute = static_cast<unsigned>(secs.count() / 60 % 60);
  c.second = static_cast<unsigned>(secs.count() % 60);
  c.nanos = (rest - secs).count();
  c.weekday = weekday{sys_days{days}}.c_encoding();
  return c;
}

// Picks the shortest of three widths that loses nothing: 500'000'000 gives ".500", 120'000 gives
// ".000120" and 1'500 gives ".000001500".
std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// The sign is split off first so that division and remainder work on a non-negative number: -12600
// is 210 minutes and becomes "-03:30". Seconds beyond a whole minute are dropped.
std::string offset_text(int offset_seconds, bool colon) {
  char sign = offset_seconds < 0 ? '-' : '+';
  int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  int minutes = a / 60;
  return colon ? fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60)
               : fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

// Takes wall-clock fields and subtracts the offset to reach UTC: 09:05:03 at 28800 is 01:05:03
// UTC. The parsers leave the range checks of date and time to this function; ok() also refuses
// dates such as 30 February.
std::optional<TimePoint> from_civil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                                    unsigned s, std::int64_t nanos, int offset_seconds) {
  year_month_day ymd{year{y}, month{mo}, day{d}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // A leap second reads as the first instant of the next minute.
  auto whole = sys_days{ymd} + hours(h) + minutes(mi) + seconds(s) - seconds(offset_seconds);
  return checked_time(whole, nanoseconds(nanos));
}

// A small cursor over the text.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  // '\0' means the end but can also be a byte of the text; done() tells the two apart.
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Folding white space and (nested) comments.
  bool skip_cfws() {
    // Succeeds when there is nothing to skip, so callers can use it wherever a gap is optional. It
    // fails only on a comment that is never closed.
    for (;;) {
      if (done()) return true;
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '(') {
        int depth = 0;
        while (!done()) {
          char d = s[i++];
          // A backslash quotes the next character, so an escaped parenthesis does not change the
          // depth.
          if (d == '\\' && !done()) {
            ++i;
          } else if (d == '(') {
            ++depth;
          } else if (d == ')' && --depth == 0) {
            break;
          }
        }
        if (depth != 0) return false;
      } else {
        return true;
      }
    }
  }
  // 1..max digits; returns count read.
  int digits(int max, std::int64_t& out) {
    int n = 0;
    // Reset even when no digit follows, so callers must test the returned count and not the value.
    out = 0;
    while (n < max && !done() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n;
  }
  // Lowercases as it reads, which the name lookups rely on. The result may be empty, and each of
  // those lookups refuses an empty word.
  std::string word() {
    std::string w;
    while (!done() && std::isalpha(static_cast<unsigned char>(s[i]))) w += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++])));
    return w;
  }
};

// Expects a word already in lower case and of exactly three letters: "thu" gives 4, "thursday"
// gives -1. Only the first letter of a table name needs lowering.
int index_of(const std::array<const char*, 7>& names, const std::string& w) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (w.size() == 3 && std::tolower(names[k][0]) == w[0] && names[k][1] == w[1] && names[k][2] == w[2])
      return static_cast<int>(k);
  return -1;
}
// Months count from 1 here, as from_civil expects, while kMonths is indexed from 0.
int month_of(const std::string& w) {
  for (std::size_t k = 0; k < kMonths.size(); ++k)
    if (w.size() == 3 && std::tolower(kMonths[k][0]) == w[0] && kMonths[k][1] == w[1] && kMonths[k][2] == w[2])
      return static_cast<int>(k) + 1;
  return -1;
}

std::optional<int> zone_name(const std::string& w) {
  struct Z {
    const char* name;
    int hours;
  };
  static constexpr Z kZones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4}, {"cst", -6},
                                 {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const auto& z : kZones)
    if (w == z.name) return z.hours * 3600;
  // Military zones carry no reliable meaning (RFC 5322 4.3): read as +0000. "j" is not one.
  if (w.size() == 1 && w[0] >= 'a' && w[0] <= 'z' && w[0] != 'j') return 0;
  return std::nullopt;
}

}  // namespace

std::optional<TimePoint> checked_time(sys_seconds whole, nanoseconds fraction) {
  // One second of room at each end keeps the fraction inside the clock's range too.
  constexpr auto lo = time_point_cast<seconds>(TimePoint::min()) + seconds(1);
  // The limits are compared in whole seconds, before anything is converted to the clock's finer
  // unit, because that conversion is what could overflow.
  constexpr auto hi = time_point_cast<seconds>(TimePoint::max()) - seconds(1);
  if (whole < lo || whole > hi) return std::nullopt;
  return time_point_cast<system_clock::duration>(whole) + duration_cast<system_clock::duration>(fraction);
}

std::string to_rfc3339(TimePoint t, int offset_seconds) {
  Civil c = civil_at(t, offset_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, fraction(c.nanos), offset_text(offset_seconds, true));
}

std::string to_rfc3339(const ZonedTime& z) { return to_rfc3339(z.time, z.offset_seconds); }

int local_offset_seconds(TimePoint t) {
  // Rounds down, so a fractional instant before 1970 is looked up in the second that contains it.
  auto secs = static_cast<std::time_t>(floor<seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  // When the lookup fails, the time is treated as UTC.
  if (!localtime_r(&secs, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// The offset is looked up for `t` and not for the present moment, so a summer instant written in
// winter still shows its summer offset.
std::string to_rfc3339_local(TimePoint t) { return to_rfc3339(t, local_offset_seconds(t)); }
std::string now_local_rfc3339() { return to_rfc3339_local(system_clock::now()); }

std::string to_rfc2822_local(TimePoint t) {
  int off = local_offset_seconds(t);
  Civil c = civil_at(t, off);
  // The day is written without padding and any fraction of a second is dropped.
  return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} {}", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second, offset_text(off, false));
}
std::string now_local_rfc2822() { return to_rfc2822_local(system_clock::now()); }

std::optional<ZonedTime> parse_rfc3339(std::string_view text) {
  Cursor cur{text};
  std::int64_t y, mo, d, h, mi, s;
  if (cur.digits(4, y) != 4 || !cur.eat('-') || cur.digits(2, mo) != 2 || !cur.eat('-') ||
      cur.digits(2, d) != 2)
    return std::nullopt;
  if (!(cur.eat('T') || cur.eat('t') || cur.eat(' '))) return std::nullopt;
  if (cur.digits(2, h) != 2 || !cur.eat(':') || cur.digits(2, mi) != 2 || !cur.eat(':') ||
      cur.digits(2, s) != 2)
    return std::nullopt;
  std::int64_t nanos = 0;
  if (cur.eat('.')) {
    int n = 0;
    while (!cur.done() && std::isdigit(static_cast<unsigned char>(cur.peek()))) {
      // Digits after the ninth are read but not used, so finer fractions are cut off, not rounded.
      if (n < 9) nanos = nanos * 10 + (cur.peek() - '0');
      ++n;
      ++cur.i;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 with n = 1, and eight
    // multiplications make it 500'000'000.
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (cur.eat('Z') || cur.eat('z')) {
    offset = 0;
  } else {
    char sign = cur.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    ++cur.i;
    std::int64_t oh, om;
    if (cur.digits(2, oh) != 2 || !cur.eat(':') || cur.digits(2, om) != 2 || oh > 23 || om > 59)
      return std::nullopt;
    // "-03:30" gives (3 * 60 + 30) * 60 = 12600, then -12600.
    offset = static_cast<int>((oh * 60 + om) * 60) * (sign == '-' ? -1 : 1);
  }
  if (!cur.done()) return std::nullopt;
  auto tp = from_civil(static_cast<int>(y), static_cast<unsigned>(mo), static_cast<unsigned>(d),
                       static_cast<unsigned>(h), static_cast<unsigned>(mi), static_cast<unsigned>(s),
                       nanos, offset);
  if (!tp) return std::nullopt;
  return ZonedTime{*tp, offset};
}

std::optional<ZonedTime> parse_rfc2822(std::string_view text) {
  Cursor cur{text};
  if (!cur.skip_cfws()) return std::nullopt;
  int day_name = -1;
  if (std::isalpha(static_cast<unsigned char>(cur.peek()))) {
    day_name = index_of(kDays, cur.word());
    if (day_name < 0 || !cur.skip_cfws() || !cur.eat(',')) return std::nullopt;
    if (!cur.skip_cfws()) return std::nullopt;
  }
  std::int64_t d, y, h, mi, s = 0;
  if (cur.digits(2, d) == 0 || !cur.skip_cfws()) return std::nullopt;
  int mo = month_of(cur.word());
  if (mo < 0 || !cur.skip_cfws()) return std::nullopt;
  // The number of digits, not the value, decides how the year is read: "49" is 2049, "50" is 1950,
  // "126" is 2026, while "0026" stays year 26. The limit of nine digits keeps the value within an
  // int.
  int ydigits = cur.digits(9, y);
  if (ydigits < 2) return std::nullopt;
  if (ydigits == 2) y += y < 50 ? 2000 : 1900;  // obsolete two-digit years
  else if (ydigits == 3) y += 1900;
  if (!cur.skip_cfws()) return std::nullopt;
  if (cur.digits(2, h) == 0 || !cur.skip_cfws() || !cur.eat(':') || !cur.skip_cfws() ||
      cur.digits(2, mi) == 0)
    return std::nullopt;
  if (!cur.skip_cfws()) return std::nullopt;
  if (cur.eat(':')) {
    if (!cur.skip_cfws() || cur.digits(2, s) == 0 || !cur.skip_cfws()) return std::nullopt;
  }
  int offset;
  char c = cur.peek();
  if (c == '+' || c == '-') {
    ++cur.i;
    std::int64_t z;
    // The four digits are read as one number and split: "+0800" gives 800, so 8 hours and 0
    // minutes, 28800 seconds.
    if (cur.digits(4, z) != 4 || z / 100 > 23 || z % 100 > 59) return std::nullopt;
    offset = static_cast<int>((z / 100) * 3600 + (z % 100) * 60) * (c == '-' ? -1 : 1);
  } else {
    auto zone = zone_name(cur.word());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  if (!cur.skip_cfws() || !cur.done()) return std::nullopt;
  // Checked before from_civil because the chrono year type holds only a small range.
  if (y > 9999) return std::nullopt;
  auto tp = from_civil(static_cast<int>(y), static_cast<unsigned>(mo), static_cast<unsigned>(d),
                       static_cast<unsigned>(h), static_cast<unsigned>(mi), static_cast<unsigned>(s), 0,
                       offset);
  if (!tp) return std::nullopt;
  if (day_name >= 0) {
    // The weekday is compared with the date as written, not with the UTC instant, which may fall
    // on a neighbouring day. The date is known to be valid here because from_civil accepted it.
    auto date = sys_days{year_month_day{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                                        day{static_cast<unsigned>(d)}}};
    if (static_cast<int>(weekday{date}.c_encoding()) != day_name) return std::nullopt;
  }
  return ZonedTime{*tp, offset};
}

}  // namespace cv::timetext

/*
 * Checks that time text is written and read correctly by comparing RFC 3339 strings, which show
 * both the instant and the offset. The writer is tested first with explicit offsets, then with the
 * process's time zone. The two parsers are then tested by writing their results back through that
 * same writer, so a writer fault can also show up as a parser failure.
 */
#include "formats/time_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono;
using cv::testing::ScopedTz;
using cv::timetext::TimePoint;

// Takes the fields as UTC and adds them to midnight of the day. The cast is needed because the sum
// is in nanoseconds and the clock's own tick may be coarser; the seven-nanosecond case below
// therefore relies on a nanosecond clock.
TimePoint at(int y, unsigned m, unsigned d, int h, int mi, int s, nanoseconds extra = {}) {
  return time_point_cast<system_clock::duration>(sys_days{year{y} / m / d} + hours(h) + minutes(mi) +
                                                 seconds(s) + extra);
}

TEST(TimeText, Rfc3339Writer) {
  // The offset is in seconds east of UTC and shifts the printed fields, not the instant: 5 * 3600
  // + 45 * 60 = 20700 turns 01:05:03 into 06:50:03+05:45. A fraction is printed with three, six or
  // nine digits, and left out when zero.
  struct Case {
    TimePoint t;
    int offset;
    const char* want;
  } cases[] = {
      {at(2006, 1, 2, 22, 4, 5), -7 * 3600, "2006-01-02T15:04:05-07:00"},
      {at(2026, 5, 7, 1, 5, 3), 0, "2026-05-07T01:05:03+00:00"},
      {at(2026, 5, 7, 1, 5, 3), 5 * 3600 + 45 * 60, "2026-05-07T06:50:03+05:45"},
      {at(2026, 5, 7, 1, 5, 3, milliseconds(120)), 0, "2026-05-07T01:05:03.120+00:00"},
      {at(2026, 5, 7, 1, 5, 3, microseconds(1)), 0, "2026-05-07T01:05:03.000001+00:00"},
      {at(2026, 5, 7, 1, 5, 3, nanoseconds(7)), 0, "2026-05-07T01:05:03.000000007+00:00"},
      {at(2024, 2, 29, 23, 30, 0), 3600, "2024-03-01T00:30:00+01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::timetext::to_rfc3339(c.t, c.offset), c.want);
}

TEST(TimeText, LocalWritersUseTheLocalOffset) {
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(cv::timetext::to_rfc3339_local(at(2026, 5, 7, 1, 5, 3)), "2026-05-07T01:05:03+00:00");
  }
  // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC. The block above ends
  // the first zone's lifetime before this one begins.
  ScopedTz tz("CST-8");
  EXPECT_EQ(cv::timetext::to_rfc3339_local(at(2026, 5, 7, 1, 5, 3)), "2026-05-07T09:05:03+08:00");
  EXPECT_EQ(cv::timetext::to_rfc2822_local(at(2026, 5, 7, 1, 5, 3)), "Thu, 7 May 2026 09:05:03 +0800");
  auto now = cv::timetext::now_local_rfc3339();
  // The current time can't be predicted, so only the six-character offset at the end is compared.
  EXPECT_EQ(now.substr(now.size() - 6), "+08:00");
}

TEST(TimeText, Rfc2822Parse) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 with the text's own offset, or nullptr for invalid
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02T15:04:05-07:00"},
      {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02T15:04:05+00:00"},
      {"Mon, 2 Jan 2006 15:04 +0000", "2006-01-02T15:04:00+00:00"},
      {"2 Jan 2006 15:04:05 +0530", "2006-01-02T15:04:05+05:30"},
      {"mon, 02 jan 2006 15:04:05 est", "2006-01-02T15:04:05-05:00"},
      {"Mon, 02 Jan 06 15:04:05 PDT", "2006-01-02T15:04:05-07:00"},
      {"  Mon , 02 Jan 2006 15:04:05 +0100 (CET) ", "2006-01-02T15:04:05+01:00"},
      {"Tue, 02 Jan 2006 15:04:05 -0700", nullptr},  // day name does not fit
      {"2006-01-02T15:04:05-07:00", nullptr},
      {"Mon, 31 Feb 2006 15:04:05 +0000", nullptr},
      {"Mon, 02 Jan 2006 25:04:05 +0000", nullptr},
      {"Mon, 02 Jan 2006 15:04:05", nullptr},
      {"Sun, 01 Jan 2006 10:00:00 +2359", "2006-01-01T10:00:00+23:59"},
      {"Sun, 01 Jan 2006 10:00:00 -2359", "2006-01-01T10:00:00-23:59"},
      {"Sun, 01 Jan 2006 10:00:00 +2400", nullptr},  // a zone is less than a day off
      {"Sun, 01 Jan 2006 10:00:00 -2400", nullptr},
      {"Sun, 01 Jan 2006 10:00:00 +9999", nullptr},
      {"Sun, 01 Jan 2006 10:00:00 +0160", nullptr},
      {"Mon, 02 Jan 2006 15:04:05 +0000 trailing", nullptr},
      {"", nullptr},
      {"Tue, 15 Dec 2426 14:50:57 +0000", nullptr},  // beyond what the clock can hold
      {"31 Dec 2199 23:59:59 +0000", "2199-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    auto z = cv::timetext::parse_rfc2822(c.text);
    if (!c.want) {
      EXPECT_FALSE(z) << c.text;
    } else {
      // Stops the whole test on an unexpected rejection, because the next line dereferences the
      // result.
      ASSERT_TRUE(z) << c.text;
      EXPECT_EQ(cv::timetext::to_rfc3339(*z), c.want) << c.text;
    }
  }
}

TEST(TimeText, Rfc3339Parse) {
  // A zone is required, and T, t or a space may separate date and time. Fraction digits past the
  // ninth are cut off, so .123456789123 becomes .123456789.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05-07:00"},
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05+00:00"},
      {"2006-01-02t15:04:05.5+01:00", "2006-01-02T15:04:05.500+01:00"},
      {"2006-01-02 15:04:05.123456789123+00:00", "2006-01-02T15:04:05.123456789+00:00"},
      {"2006-01-02T15:04:05", nullptr},
      {"2006-13-02T15:04:05Z", nullptr},
      {"Mon, 02 Jan 2006 15:04:05 -0700", nullptr},
  };
  for (const auto& c : cases) {
    auto z = cv::timetext::parse_rfc3339(c.text);
    if (!c.want) {
      EXPECT_FALSE(z) << c.text;
    } else {
      ASSERT_TRUE(z) << c.text;
      EXPECT_EQ(cv::timetext::to_rfc3339(*z), c.want) << c.text;
    }
  }
  auto a = cv::timetext::parse_rfc3339("2006-01-02T15:04:05-07:00");
  auto b = cv::timetext::parse_rfc2822("Mon, 02 Jan 2006 22:04:05 GMT");
  ASSERT_TRUE(a && b);
  // Equal instants compare equal whatever their offsets: 15:04:05 at -07:00 is 22:04:05 GMT.
  EXPECT_EQ(a->time, b->time);
}

}  // namespace

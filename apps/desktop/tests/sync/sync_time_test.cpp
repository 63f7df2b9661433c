/*
 * Checks the conversions between text and the values that sync works with: date texts to instants
 * and back, and decimal ids to 64-bit integers. Accepted dates are parsed and then written with
 * format_z, so one table covers both directions and shows that offsets are turned into UTC. Ids
 * are checked together with the reason given for a refusal.
 */
#include "sync/sync_time.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

using namespace cv::sync;

TEST(SyncTime, ReadsAndWritesTheWireForms) {
  struct Case {
    const char* text;
    const char* z;  // nullptr = refused
  } cases[] = {
      {"2025-03-01T16:15:30+08:00", "2025-03-01T08:15:30Z"},
      {"2025-03-01 08:15:30Z", "2025-03-01T08:15:30Z"},
      {"2025-03-01t08:15:30 utc", "2025-03-01T08:15:30Z"},
      {"2025-03-01T08:15:30.120Z", "2025-03-01T08:15:30.120Z"},
      {"2025-03-01T08:15:30.000001Z", "2025-03-01T08:15:30.000001Z"},
      {"2025-03-01T08:15:30.123456789+00:00", "2025-03-01T08:15:30.123456789Z"},
      {"2025-03-01T08:15:30", nullptr},
      {"2025-03-01 08:15:30", nullptr},
      {"2025-02-30T08:15:30Z", nullptr},
      {"", nullptr},
      // Every four-digit year, past the span of 64-bit nanoseconds too.
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z"},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z"},
      {"9999-12-31T23:59:60.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00+00:01", "-0001-12-31T23:59:00Z"},
      {"9999-12-31T23:59:59-23:59", "+10000-01-01T23:58:59Z"},
      {"10000-01-01T00:00:00Z", nullptr},
      {"-0001-01-01T00:00:00Z", nullptr},
  };
  // The 1677 and 2262 cases lie one nanosecond outside what a signed 64-bit count from 1970 can
  // hold. A second of 60 is read as 59 with its fraction kept. Output can go beyond input: an
  // offset may yield year -0001, but a text that starts with that year is refused.
  for (const auto& c : cases) {
    auto t = parse_datetime(c.text);
    if (!c.z) {
      EXPECT_FALSE(t) << c.text;
    } else {
      // Stops the test here, since the next line dereferences the optional.
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(format_z(*t), c.z) << c.text;
    }
  }
  // Far instants order as the instants do.
  EXPECT_LT(*parse_datetime("1600-01-01T00:00:00.000000001Z"), *parse_datetime("1600-01-01T00:00:00.000000002Z"));
  EXPECT_LT(*parse_datetime("2025-03-01T08:15:30Z"), *parse_datetime("9999-12-31T23:59:59Z"));
  // Equality compares instants, not texts: 08:00 at +08:00 is midnight UTC.
  EXPECT_EQ(*parse_datetime("2300-01-01T08:00:00+08:00"), *parse_datetime("2300-01-01T00:00:00Z"));
  EXPECT_EQ(format_db(*parse_datetime("2025-03-01T08:15:30.120Z")), "2025-03-01T08:15:30.120+00:00");
  EXPECT_EQ(format_log(*parse_datetime("2025-03-01T08:15:30.120Z")), "2025-03-01 08:15:30.120 UTC");
}

TEST(SyncIds, ParseLikeTheServerExpects) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* reason;
  } cases[] = {
      {"+42", 42, ""},
      {"-7", -7, ""},
      {"0042", 42, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"42 ", std::nullopt, "invalid digit found in string"},
      {" 42", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775808", INT64_MIN, ""},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
  };
  // The negative limit ends in 808 and is read, while the same digits without the sign are too
  // large, so the range check has to take the sign into account.
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(parse_id(c.text, &reason), c.value) << c.text;
    if (!c.value) {
      EXPECT_EQ(reason, c.reason) << c.text;
    }
  }
}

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
      // The span the clock holds, to its first and last whole second.
      {"1677-09-21T00:12:45Z", "1677-09-21T00:12:45Z"},
      {"2262-04-11T23:47:15.999999999Z", "2262-04-11T23:47:15.999999999Z"},
      {"1677-09-21T00:12:44Z", nullptr},
      {"2262-04-11T23:47:17Z", nullptr},
      {"9999-12-31T23:59:59Z", nullptr},
      {"0000-01-01T00:00:00+23:59", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_datetime(c.text);
    if (!c.z) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(format_z(*t), c.z) << c.text;
    }
  }
  std::string reason;
  EXPECT_FALSE(parse_datetime("9999-12-31T23:59:59Z", &reason));
  EXPECT_EQ(reason, "input is out of range");
  EXPECT_FALSE(parse_datetime("9999-12-31T23:59:59", &reason));
  EXPECT_EQ(reason, "input contains invalid characters");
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
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(parse_id(c.text, &reason), c.value) << c.text;
    if (!c.value) {
      EXPECT_EQ(reason, c.reason) << c.text;
    }
  }
}

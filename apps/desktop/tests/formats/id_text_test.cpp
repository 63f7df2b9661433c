/*
 * Table-driven check of the signed 64-bit decimal parser: each text must give either its exact
 * value or its exact error message.
 */
#include "formats/id_text.hpp"

#include <cstdint>

#include <gtest/gtest.h>

// The digits 9223372036854775808 overflow when positive yet parse after a minus, as INT64_MIN is
// one further from zero than INT64_MAX.
TEST(IdText, ParsesSignedDecimalsWithRustReasons) {
  struct Case {
    const char* text;
    std::int64_t value;
    // Null means the text must parse; otherwise value is ignored.
    const char* error;
  } cases[] = {
      {"17", 17, nullptr},
      {"+17", 17, nullptr},
      {"017", 17, nullptr},
      {"-3", -3, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"", 0, "cannot parse integer from empty string"},
      {"+", 0, "invalid digit found in string"},
      {"-", 0, "invalid digit found in string"},
      {" 17", 0, "invalid digit found in string"},
      {"12a", 0, "invalid digit found in string"},
      {"++1", 0, "invalid digit found in string"},
      {"9223372036854775808", 0, "number too large to fit in target type"},
      {"-9223372036854775809", 0, "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = cv::parse_i64(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      // Compares characters, not pointers.
      EXPECT_STREQ(r.error, c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
}

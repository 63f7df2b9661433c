#include "formats/json_decode.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// Whatever is wrong with the text, the strict parse answers with DecodeError alone: callers
// catch that one type and turn it into their own message.
TEST(JsonDecode, EveryBadTextIsADecodeError) {
  const std::string cases[] = {
      "655e6666",          // a number beyond a double
      "[1, -1e999]",
      "{\"a\": 1e400}",
      "{\"a\": 1, \"a\": 2}",  // a repeated key
      "{\"a\": ",
      "",
  };
  for (const auto& text : cases) {
    try {
      cv::json::parse_strict(text);
      ADD_FAILURE() << text << " was read";
    } catch (const cv::json::DecodeError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << text << " threw another error: " << e.what();
    }
  }
  // The largest finite double and an integer past 64 bits are still numbers.
  EXPECT_DOUBLE_EQ(cv::json::parse_strict("1.7976931348623157e308").get<double>(), 1.7976931348623157e308);
  EXPECT_TRUE(cv::json::parse_strict("18446744073709551616").is_number_float());
}

}  // namespace

#include "formats/json_decode.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/seconds_to_run.hpp"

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

// The strict parse builds the same value as the plain one, and answers bad syntax with the
// plain parser's own text; a repeated key is refused only once the whole text has parsed.
TEST(JsonDecode, StrictParseKeepsThePlainParsersValuesAndTexts) {
  const std::string read[] = {
      "null", "true", " 0 ", "-12", "18446744073709551615", "1.5e-3", R"("a\u00e9\n")", "[]", "{}",
      R"({"b":[1,{"c":null,"d":[[],{}]}],"a":"x","":0})",
      R"([{"a":1},{"a":2},{"a":{"a":3}}])",  // one key in many objects is no repeat
  };
  for (const auto& text : read) EXPECT_EQ(cv::json::parse_strict(text), cv::json::json::parse(text)) << text;

  const std::string syntax[] = {"[1,]", "{\"a\" 1}", "[1] 2", "\"\xff\"", "{\"a\":1,\"a\":2,", "1e999"};
  for (const auto& text : syntax) {
    std::string plain;
    try {
      auto v = cv::json::json::parse(text);
      (void)v;
    } catch (const cv::json::json::exception& e) {
      plain = e.what();
    }
    ASSERT_FALSE(plain.empty()) << text;
    try {
      cv::json::parse_strict(text);
      ADD_FAILURE() << text << " was read";
    } catch (const cv::json::DecodeError& e) {
      EXPECT_EQ(e.what(), plain) << text;
    }
  }

  struct Repeat {
    std::string text;
    std::string error;
  };
  const Repeat repeats[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":{"b":1,"b":2},"a":3})", "duplicate field `b`"},  // the first in document order
      {R"([{"x":1},{"y":1,"z":[{"q":0,"q":0}],"y":2}])", "duplicate field `q`"},
      {R"({"":1,"":2})", "duplicate field ``"},
  };
  for (const auto& r : repeats) {
    try {
      cv::json::parse_strict(r.text);
      ADD_FAILURE() << r.text << " was read";
    } catch (const cv::json::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), r.error) << r.text;
    }
  }
}

// Wide and deep shapes from a hostile peer parse in time linear in their size, as the plain
// parse without a duplicate check does: a pass that rescans the enclosing array at the end of
// each object takes many seconds on the first.
TEST(JsonDecode, StrictParseOfWideOrRepeatedlyDeepTextIsLinear) {
  struct Shape {
    const char* what;
    int n;
    std::function<std::string(int)> text;  // about n elements
  };
  const Shape shapes[] = {
      {"empty objects in an array", 160'000,
       [](int n) {
         std::string s = "[{}";
         for (int i = 1; i < n; ++i) s += ",{}";
         return s + "]";
       }},
      {"one object of distinct keys", 200'000,
       [](int n) {
         std::string s = "{";
         for (int i = 0; i < n; ++i) s += fmt::format("{}\"{}\":{}", i ? "," : "", i, i);
         return s + "}";
       }},
      {"one object of keys sharing a long prefix", 200'000,
       [](int n) {
         const std::string prefix(64, 'k');
         std::string s = "{";
         for (int i = 0; i < n; ++i) s += fmt::format("{}\"{}{}\":0", i ? "," : "", prefix, i);
         return s + "}";
       }},
      {"objects nested 250 deep, side by side", 200'000,
       [](int n) {
         std::string one;
         for (int d = 0; d < 250; ++d) one += "{\"a\":";
         one += "[]" + std::string(250, '}');
         std::string s = "[" + one;
         for (int i = 250; i < n; i += 250) s += "," + one;
         return s + "]";
       }},
  };
  for (const auto& shape : shapes) {
    const std::string text = shape.text(shape.n);
    // Well under a second on an idle machine; on a busy one or in the sanitized build, no more
    // than a few times the plain parse measured beside it.
    constexpr double kBound = 5;
    const double ratio = cv::testing::times_as_long([&] { auto v = cv::json::parse_strict(text); },
                                                    [&] { auto v = cv::json::json::parse(text); }, kBound);
    std::printf("  %s: %.2f times the plain parse\n", shape.what, ratio);
    EXPECT_LT(ratio, kBound) << shape.what;
  }
}

TEST(JsonDecode, StrictParseRefusesMoreValuesThanItBuilds) {
  auto values = [](std::size_t n, const char* one) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(one);
    return s + "]";
  };
  // The array itself is one of the values.
  EXPECT_EQ(cv::json::parse_strict(values(cv::json::kMaxJsonValues - 1, "0")).size(),
            cv::json::kMaxJsonValues - 1);
  for (const char* one : {"0", "{}", "\"\"", "[]"}) {
    const std::string text = values(cv::json::kMaxJsonValues, one);
    try {
      (void)cv::json::parse_strict(text);
      ADD_FAILURE() << one << " accepted";
    } catch (const cv::json::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), "more than 2000000 values in one document") << one;
    }
  }
}

}  // namespace

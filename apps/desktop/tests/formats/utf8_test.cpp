#include "formats/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// Each length boundary, on both sides: a wrong threshold or shift shows at one of them.
TEST(Utf8Append, EncodesEachLengthAtItsBounds) {
  struct Case {
    char32_t cp;
    const char* bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x4E2D, "\xE4\xB8\xAD"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    cv::utf8::append(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.bytes) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_TRUE(cv::utf8::valid(out));
  }
}

// The property's edges, and the zero-width and byte-order characters that look blank but are not.
TEST(Utf8WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t cp : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(cv::utf8::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF})
    EXPECT_FALSE(cv::utf8::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

}  // namespace

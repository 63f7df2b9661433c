#include "ai/content_analysis.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace cv::ai;

TEST(AiMetrics, Table) {
  std::string dots_and_bangs = "... !!!";
  std::string hundred_in_four;
  for (int i = 0; i < 4; ++i) hundred_in_four += std::string(24, 'x') + ".";
  std::string hundred_in_five;
  for (int i = 0; i < 5; ++i) hundred_in_five += std::string(19, 'y') + "。";
  struct Row {
    std::string content;
    std::uint32_t minutes;
    float score;
    bool code, img;
    std::uint32_t links;
  } rows[] = {
      {"", 1, 50, false, false, 0},
      {"hello world", 1, 100, false, false, 0},
      {std::string(400, 'a'), 2, 0, false, false, 0},
      {std::string(201, 'a'), 2, 0, false, false, 0},
      {hundred_in_four, 1, 80, false, false, 0},
      {hundred_in_five, 1, 90, false, false, 0},
      {dots_and_bangs, 1, 50, false, false, 0},
      {"version 2.0 is out", 1, 100, false, false, 0},
      {"see <img src=x> here", 1, 100, false, true, 0},
      {"see &lt;img src=x&gt; here", 1, 96, false, false, 0},  // 17 characters
      {"<a href=\"\">x</a><a>y</a>", 1, 100, false, false, 1},
      {"<pre>x</pre>", 1, 100, true, false, 0},
      {"<p>a</p>\n\n<p>b</p>", 1, 100, false, false, 0},
  };
  for (const auto& r : rows) {
    ContentMetrics m = analyze_content(r.content);
    EXPECT_EQ(m.estimated_reading_time, r.minutes) << r.content;
    EXPECT_FLOAT_EQ(m.readability_score, r.score) << r.content;
    EXPECT_EQ(m.has_code_blocks, r.code) << r.content;
    EXPECT_EQ(m.has_images, r.img) << r.content;
    EXPECT_EQ(m.link_count, r.links) << r.content;
  }
  // A dot inside a version number ends a piece: two sentences of 13 characters on average.
  EXPECT_FLOAT_EQ(analyze_content(std::string(20, 'a') + "2.0" + std::string(20, 'b')).readability_score,
                  100.0f - 2.0f * (43.0f / 2.0f - 15.0f));
}

// Text the parser refuses (nested too deep) is measured as it stands. It is taken as valid
// UTF-8: a byte at or above 0x80 names the length of its sequence by its high bits (C0-DF two,
// E0-EF three, F0-FF four, a stray continuation byte two), the bits are taken unchecked, and a
// sequence cut short by the end of the text is decoded from the bytes there are.
TEST(AiMetrics, UnparsedTextTakesBadBytesByTheirFirstByte) {
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "<div>";  // 10,500 characters, none white
  struct Case {
    const char* bytes;
    std::size_t chars;  // characters other than white space
  } cases[] = {
      {"\xC3\xA9", 1},
      {"\xC9", 0},              // cut short: its bits spell a tab
      {"\xE0\xA0", 0},          // cut short: a space
      {"\xF0\x80\x89", 0},      // cut short: a tab again
      {"\xC2", 1},              // U+0002
      {"\xE3\x80", 1},          // U+00C0
      {"\xC0\xA0", 0},          // overlong space
      {"\xE0\x82\x85", 0},      // overlong U+0085
      {"\x80 ", 0},             // a stray continuation byte takes the space: U+0020
      {"\x85" "a", 1},          // ... and the letter: one character
      {"\xFF\x80\x80\xA0", 1},  // high bits kept
      {"\xC3 x", 2},            // the space taken as a continuation
  };
  for (const auto& c : cases)
    for (std::uint32_t over : {0u, 1u}) {
      // 10,600 characters make 53 minutes; one more makes 54.
      std::string text = deep + std::string(100 + over - c.chars, 'x') + c.bytes;
      EXPECT_EQ(analyze_content(text).estimated_reading_time, 53u + over)
          << ::testing::PrintToString(std::string(c.bytes)) << " +" << over;
    }
}

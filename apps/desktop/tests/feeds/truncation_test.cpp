/*
 * Checks cv::is_truncated, which looks for a "read more" style marker near the end of an article's
 * HTML. Hand-picked cases fix the edge of the 500-character window, then random strings are
 * compared with a slow reference written in the test. Two inputs of stray bytes close it.
 */
#include "feeds/truncation.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(Truncation, MarkersInTheLast500Characters) {
  struct Case {
    std::string text;
    bool want;
  };
  // "read more" has 9 characters, so 491 more fill the window exactly and 492 push the "r" out. A
  // three-byte character counts once, stray continuation bytes not at all, a lone lead byte once.
  const std::vector<Case> cases = {
      {"<p>story</p><a>Continue Reading</a>", true},
      {"<p>全文</p><a>阅读全文</a>", true},
      {"read more" + std::string(492, 'x'), false},
      {"read more" + std::string(491, 'x'), true},
      {"read more" + std::string(491, 'x') + "\xE4\xB8\xAD", false},
      {"<p>complete</p>", false},
      {"\xE2\x84\xAA <a>READ MORE</a>", true},
      {"\xE2\x80\x94 <a>\xE6\x9F\xA5\xE7\x9C\x8B\xE5\x85\xA8\xE6\x96\x87</a>", true},
      {"\xE2\x84\xAA CONTINUE READIN", false},
      {"read more" + std::string(490, 'x') + "\xC3\xA9\x80\x80", true},
      {"read more" + std::string(491, 'x') + "\x80\xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::is_truncated(c.text), c.want) << c.text.substr(0, 40);
  // Against the plain reading of the rule: the last 500 characters, ASCII and the Kelvin sign
  // lowered, searched for each marker.
  auto reference = [](const std::string& html) {
    std::size_t i = html.size(), seen = 0;
    // Only non-continuation bytes count, so i stops on a character's first byte, or at 0 for
    // shorter input.
    while (i > 0 && seen < 500)
      if ((static_cast<unsigned char>(html[--i]) & 0xC0) != 0x80) ++seen;
    std::string lower;
    for (std::size_t k = i; k < html.size(); ++k) {
      if (html.compare(k, 3, "\xE2\x84\xAA") == 0) {
        lower += 'k';
        k += 2;
      } else {
        // Bytes above ASCII stay unchanged, so the Chinese markers still match.
        lower += (html[k] >= 'A' && html[k] <= 'Z') ? static_cast<char>(html[k] + 32) : html[k];
      }
    }
    for (const char* m : {"阅读全文", "阅读更多", "查看全文", "read more", "continue reading", "阅读剩余", "点击阅读",
                          "查看完整", "查看剩余", "完整阅读", "全文阅读"})
      if (lower.find(m) != std::string::npos) return true;
    return false;
  };
  const char* bits[] = {"READ", "Read", " ", "MORE", "more", "CONTINUE", "continue ", "READING", "\xE2\x84\xAA",
                        "\xE2\x80\x94", "阅读", "全文", "查看", "完整", "x", "\xC3\xA9", "Z", "@", "[", "`", "{"};
  std::mt19937 rng(5);
  for (int k = 0; k < 3000; ++k) {
    // Filler of 0 to 519 characters puts documents on both sides of the limit; the pieces after it
    // can join into markers.
    std::string html(rng() % 520, 'y');
    for (int j = 0, parts = rng() % 12; j < parts; ++j) html += bits[rng() % (sizeof bits / sizeof *bits)];
    ASSERT_EQ(cv::is_truncated(html), reference(html)) << html;
  }
  // Stray continuation bytes count as no character, so the tail can run past 2,000 bytes.
  EXPECT_TRUE(cv::is_truncated("Read More" + std::string(5000, '\x80')));
  EXPECT_FALSE(cv::is_truncated(std::string(5000, '\x80') + "<p>end</p>"));
}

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

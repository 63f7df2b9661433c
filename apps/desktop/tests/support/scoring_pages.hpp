#pragma once
// Pages that make the extractor's scoring and cleaning measure far for each block: many text
// blocks under a deep stack of divisions, text blocks nested in one another, each holding the
// text of every block below it, and boxes of pictures nested in one another.
#include <cstddef>
#include <string>
#include <vector>

#include "support/walking_pages.hpp"

namespace cv::testing {

struct ScoringPage {
  const char* what;
  std::string html;
  std::string text;  // the article holds it
};

inline std::string repeated(const std::string& unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t k = 0; k < times; ++k) s += unit;
  return s;
}

// Each about `bytes` long.
inline std::vector<ScoringPage> scoring_pages(std::size_t bytes) {
  const std::string paragraph = "<p>A short paragraph of text, here.</p>";
  const std::string deep = repeated("<div>", 1990);
  // A paragraph of 1 KB of ", " opening an object, which a paragraph may sit in: 990 of them,
  // each one inside the one before.
  const std::string tower = repeated("<p>" + repeated(", ", 512) + "<object>", 990) + repeated("</object></p>", 990);
  return {
      {"1,990 divs, then short paragraphs", repeat_to(deep, paragraph, bytes), paragraph},
      {"1,990 divs, then short paragraphs each in a div of its own",
       repeat_to(deep, "<div>" + paragraph + "</div>", bytes), paragraph},
      {"paragraphs of commas nested 990 deep through objects", repeat_to("", tower, bytes), repeated(", ", 512)},
      // Boxes of pictures, each the only child of the one above: every one is judged by the
      // pictures and captions below it.
      {"paragraphs, then 1,990 divs around a linked picture, again and again",
       repeat_to(repeated(paragraph, 20), deep + "<a href=/x>a link to it</a><img src=/y.png>" + repeated("</div>", 1990), bytes),
       paragraph},
      {"paragraphs, then 1,990 divs around a picture and its linked caption, again and again",
       repeat_to(repeated(paragraph, 20),
                 deep + "<div><img src=/a.png></div><div><a href=/c>its caption</a></div>" + repeated("</div>", 1990), bytes),
       paragraph},
      {"paragraphs, then lists nested 900 deep around a share button, again and again",
       repeat_to(repeated(paragraph, 20),
                 repeated("<ul><li>", 900) + "<a href=\"https://www.facebook.com/sharer/sharer.php?u=x\"><img src=/i.png></a>" +
                     repeated("</li></ul>", 900),
                 bytes),
       paragraph},
  };
}

}  // namespace cv::testing

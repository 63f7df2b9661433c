#pragma once
// Pages that make the extractor's scoring and cleaning measure far for each block: many text
// blocks under a deep stack of divisions, and text blocks nested in one another, each holding
// the text of every block below it.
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
  };
}

}  // namespace cv::testing

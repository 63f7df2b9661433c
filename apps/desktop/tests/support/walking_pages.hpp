#pragma once
// Pages whose every small token makes the HTML tree builder walk far: a deep stack of open
// elements, a long list of formatting elements, foreign elements of long names, tags of many
// attributes. And ordinary pages that nest deep or build many nodes a byte: comment threads
// whose wrappers are never closed, long tables of one-character cells.
#include <cstddef>
#include <string>
#include <vector>

namespace cv::testing {

// `head`, then `unit` repeated until the page holds about `bytes`.
inline std::string repeat_to(const std::string& head, const std::string& unit, std::size_t bytes) {
  std::string s = head;
  s.reserve(bytes + unit.size());
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

struct WalkingPage {
  const char* what;
  std::string html;
  bool parsed;  // the page is parsed; else its parse is ended for its work
};

// Each about `bytes` long.
inline std::vector<WalkingPage> walking_pages(std::size_t bytes) {
  static constexpr const char* kFormatting[] = {"a", "b", "big", "code", "em", "font", "i", "nobr",
                                                "s", "small", "strike", "strong", "tt", "u"};
  std::string long_names = "<svg>", formatting = "<p>", attributes;
  for (int k = 0; k < 200; ++k) long_names += "<n" + std::to_string(k) + std::string(1024, 'q') + ">";
  for (int k = 0; k < 1000; ++k) formatting += "<" + std::string(kFormatting[k % 14]) + " id=" + std::to_string(k) + ">";
  for (int k = 0; k < 1000; ++k) attributes += " a" + std::to_string(k);
  std::string deep_blocks;
  for (int k = 0; k < 1990; ++k) deep_blocks += "<div>";
  std::string spans;
  for (int k = 0; k < 250; ++k) spans += "<span>";
  std::string own_attributes;
  for (int k = 0; own_attributes.size() < bytes; ++k) own_attributes += "<b" + attributes + " id=" + std::to_string(k) + ">x";
  std::string blocks_in_formatting = "<b><i><u><s>";
  for (int k = 0; k < 8; ++k) blocks_in_formatting += "<div><p>x";
  return {
      {"an svg element named with half the page, then </x> repeated",
       repeat_to("<svg><" + std::string(bytes / 2, 'x') + ">", "</x>", bytes), true},
      {"200 svg elements of 1 KB names, then </x> repeated", repeat_to(long_names, "</x>", bytes), false},
      {"1,990 divs, a b, then text", repeat_to(deep_blocks + "<b>", "text ", bytes), true},
      {"250 spans, then </x> repeated", repeat_to(spans, "</x>", bytes), true},
      {"250 spans, then </div> repeated", repeat_to(spans, "</div>", bytes), true},
      {"250 spans, then <body> repeated", repeat_to(spans, "<body>", bytes), true},
      {"1,000 formatting elements closed by their paragraph, then </u> repeated",
       repeat_to(formatting + "</p><hr>", "</u>", bytes), false},
      {"tags of 1,000 distinct attributes", repeat_to("", "<span" + attributes + ">x</span>", bytes), true},
      {"formatting elements of 1,000 attributes, each its own", own_attributes, false},
      {"<b><i><u><s>, eight blocks and </b>, repeated", repeat_to("", blocks_in_formatting + "</b>", bytes), false},
  };
}

// A comment thread whose comment wrappers are never closed, as broken templates write them:
// each comment nests inside the one before, a level deeper.
inline std::string comment_thread(std::size_t comments) {
  std::string s = "<!DOCTYPE html><html><head><title>Thread</title></head><body><article><h1>Post</h1>"
                  "<p>The river rose all night, and by morning the bridge was gone.</p></article><section>";
  for (std::size_t k = 0; k < comments; ++k) {
    const std::string n = std::to_string(k);
    s += "<div class=\"comment\" id=\"c" + n + "\"><div class=\"meta\"><a href=\"/u/" + n + "\">user " + n +
         "</a> wrote:</div><div class=\"body\"><p>Comment " + n +
         ": I remember the old bridge, we crossed it every day on the way to school.</p>"
         "<p>Thanks for writing this up, <b>really</b> good to read.</p></div>";
  }
  return s + "</section></body></html>";
}

// A table of one-character cells, 20 to a row, their end tags left out: the densest ordinary
// markup, some 80 bytes of parse for each of its bytes.
inline std::string one_character_cells(std::size_t bytes) {
  std::string row = "<tr>";
  for (int k = 0; k < 20; ++k) row += "<td>" + std::to_string(k % 10);
  return repeat_to("<!DOCTYPE html><html><body><p>The river rose all night.</p><table>", row, bytes) + "</table>";
}

}  // namespace cv::testing

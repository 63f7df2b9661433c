#pragma once
// Article pages with start tags that carry very many attributes, which the HTML parser would
// spend time in their square on, or with many formatting elements left open, which it would
// copy before every later text, for the tests that open them through the program.
#include <cstddef>
#include <string>
#include <vector>

namespace cv::testing {

struct CrowdedPage {
  const char* what;
  std::string html;
  // Whether the page is extracted; else its parse is refused, clearly and soon, for the copies
  // of formatting elements it would make.
  bool extracts = true;
};

// A sentence every crowded page's article holds.
inline const std::string kCrowdedArticleText = "The river rose all night, and by morning the bridge was gone.";

// " a0 a1 ...": `count` attributes named from `first` on, each "aK" or, with values, "aK=K".
inline std::string attribute_run(std::size_t first, std::size_t count, bool values) {
  std::string s;
  for (std::size_t k = first; k < first + count; ++k) {
    s += " a" + std::to_string(k);
    if (values) s += "=" + std::to_string(k);
  }
  return s;
}

// The formatting elements, which the parser re-creates while they are left open.
inline constexpr const char* kFormattingNames[] = {"a", "b", "big", "code", "em", "font", "i", "nobr",
                                                   "s", "small", "strike", "strong", "tt", "u"};

// Distinct formatting elements left open in `blocks` closed blocks, each block with `inside` after
// its element, then `paragraphs` paragraphs, in each of which the parser would re-create them all.
inline std::string formatting_left_open(std::size_t blocks, const std::string& inside, std::size_t paragraphs) {
  std::string s;
  for (std::size_t k = 0; k < blocks; ++k) s += "<div><b id=" + std::to_string(k) + ">t" + inside + "</div>";
  for (std::size_t k = 0; k < paragraphs; ++k) s += "<p>x";
  return s;
}

// Pages of under 100 KB that a reading of the bytes takes for small, and the parser makes
// millions of elements of: a script whose escapes hide what follows from a plain reading, and
// CDATA sections in svg, whose bytes look like end tags where a font seems to end the svg.
inline const std::string kScriptEscapes = "<script><!--<script></script><xmp>--></script>";
inline std::string hidden_behind_script_escapes() { return kScriptEscapes + formatting_left_open(300, "", 20'000); }
inline std::string hidden_in_cdata() {
  return formatting_left_open(300, "<svg><font title=color><![CDATA[></b>]]></font></svg>", 20'000);
}

// An ordinary article of about `bytes`, paragraphs of that sentence: what a crowded or hostile
// page of the same size is measured against.
inline std::string ordinary_article(std::size_t bytes) {
  std::string text = "<!DOCTYPE html><title>Flood</title><body><article>";
  while (text.size() < bytes) text += "<p>" + kCrowdedArticleText + "</p>";
  return text + "</article></body></html>";
}

inline std::vector<CrowdedPage> crowded_pages() {
  auto article = [](const std::string& before, const std::string& inside) {
    std::string p = "<p>" + kCrowdedArticleText;
    for (int i = 0; i < 6; ++i) p += " The town will rebuild it, with stone this time, and wider.";
    p += "</p>";
    return "<!DOCTYPE html>" + before + "<title>Flood</title><body><div class=nav><a href=/>home</a></div>"
           "<article>" + p + inside + p + p + "</article></body></html>";
  };
  std::string dups = attribute_run(0, 999, false);
  for (int i = 0; i < 2'000'000; ++i) dups += " a998";
  std::string spread, merges;
  for (std::size_t k = 0; k < 100; ++k) spread += "<span" + attribute_run(0, 1000, false) + ">x</span>";
  for (std::size_t k = 0; k < 300; ++k) merges += "<html" + attribute_run(k * 1000, 1000, false) + ">";
  std::string open_b, nested_b, open_any;
  for (std::size_t k = 0; k < 3000; ++k) open_b += "<div><b id=" + std::to_string(k) + ">t</div>";
  for (std::size_t k = 0; k < 5000; ++k) {
    std::string f = kFormattingNames[k % 14];
    open_any += "<div><" + f + (f == "a" ? " href=" : " id=") + std::to_string(k) + ">t</div>";
  }
  for (std::size_t k = 0; k < 300; ++k) nested_b += "<b" + attribute_run(0, 999, false) + " u" + std::to_string(k) + ">";
  return {
      {"80,000 attributes on one element", article("", "<div" + attribute_run(0, 80'000, true) + ">x</div>")},
      {"500,000 attributes on one element", article("", "<div" + attribute_run(0, 500'000, false) + ">x</div>")},
      {"2,000,000 duplicates of one name", article("", "<div" + dups + ">x</div>")},
      {"80,000 attributes on an end tag", article("", "<div>x</div" + attribute_run(0, 80'000, false) + ">")},
      {"100 elements of 1,000 attributes each", article("", "<p>" + spread + "</p>")},
      {"300 html tags of 1,000 new attributes each", article(merges, "")},
      {"3,000 distinct b elements left open in closed blocks", article("", open_b), false},
      {"300 nested b elements of 1,000 attributes, one of them their own", article("", "<div>" + nested_b + "x</div>"),
       false},
      {"5,000 formatting elements of every name and links left open", article("", open_any), false},
      {"300 b elements left open behind a script's escapes", article("", hidden_behind_script_escapes()), false},
      {"300 b elements left open, their end tags in CDATA sections", article("", hidden_in_cdata()), false},
  };
}

}  // namespace cv::testing

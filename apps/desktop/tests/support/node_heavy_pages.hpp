#pragma once
// Pages that are nothing but a great many small nodes, for the tests that check what one page
// may cost the program: near the 32 MiB a download may bring, and just within what a parse
// takes.
#include <cstddef>
#include <string>
#include <vector>

#include "support/crowded_pages.hpp"
#include "support/sanitized.hpp"

namespace cv::testing {

// An article with `after` behind it, in its own block.
inline std::string article_page(const std::string& after) {
  std::string page = "<!DOCTYPE html><html><head><title>Flood</title></head><body><article>";
  for (int i = 0; i < 4; ++i)
    page += "<p>" + kCrowdedArticleText + " The town will rebuild it, with stone this time, and wider.</p>";
  return page + "</article><div>" + after + "</div></body></html>";
}

// The article, then `unit` repeated until the page holds about `bytes`.
inline std::string article_then(const std::string& unit, std::size_t bytes) {
  const std::size_t frame = article_page("").size();
  std::string run;
  run.reserve(bytes);
  while (frame + run.size() + unit.size() <= bytes) run += unit;
  return article_page(run);
}

// Pages just under 32 MiB whose every few bytes make another node.
inline std::vector<CrowdedPage> node_heavy_pages() {
  constexpr std::size_t kNearCap = (32u << 20) - 1024;
  return {
      {"2.4 million spans of one letter", article_then("<span>x</span>", kNearCap)},
      {"8 million line breaks", article_then("<br>", kNearCap)},
      {"4.8 million comments", article_then("<!---->", kNearCap)},
      {"8 million end tags of paragraphs never opened", article_then("</p>", kNearCap)},
      {"1.4 million spans of five attributes", article_then("<span a b c d e>x</span>", kNearCap)},
  };
}

// An ordinary page of the large kind: a list of 60,000 links, 180,000 tags.
inline std::string long_list_page() {
  std::string items;
  for (int i = 0; i < 60'000; ++i)
    items += "<li class=\"item\"><a href=\"/item/" + std::to_string(i) + "\">Item " + std::to_string(i) +
             " of the archive</a> <span class=\"meta\">by the desk</span></li>\n";
  return article_page("<ul>" + items + "</ul>");
}

// A page that is parsed, but takes about as much memory as one parse may: 1.45 million empty
// blocks after the article.
inline std::string page_near_the_node_limit() { return article_then("<div></div>", 1'450'000 * 11); }

}  // namespace cv::testing

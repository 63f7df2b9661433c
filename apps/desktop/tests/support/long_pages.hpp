#pragma once
// Long pages of ordinary markup: an article with links, code and emphasis, then a long comment
// section, a big bundled script, a long list of links, or many tags of every common kind.
#include <string>
#include <vector>

namespace cv::testing {

struct LongPage {
  const char* what;
  std::string html;
  std::size_t paragraphs;  // of the article, each with a link, a <code> and an <em>
};

inline std::string long_page_article(std::size_t paragraphs) {
  std::string s;
  for (std::size_t k = 0; k < paragraphs; ++k) {
    std::string n = std::to_string(k);
    s += "<p>Paragraph " + n + " cites <a href=\"/wiki/P" + n + "\" title=\"Page " + n +
         "\" class=\"mw-link\">page " + n + "</a>, calls <code>run" + n + "()</code> and stresses <em>word " + n +
         "</em>, then goes on in plain prose for a while so that it reads like the body of an article.</p>\n";
  }
  return s;
}

inline std::vector<LongPage> long_pages() {
  auto page = [](const std::string& article, const std::string& after) {
    return "<!DOCTYPE html><html><head><title>Long</title></head><body><article><h1>Long</h1>" + article +
           "</article>" + after + "</body></html>";
  };
  std::string comments = "<section class=comments>";
  for (int k = 0; k < 65'000; ++k) comments += "<div>comment</div>";
  comments += "</section>";
  std::string script = "<script>var bundle = '";
  for (int k = 0; k < 60'000; ++k) script += "a<b ";
  script += "';</script>";
  std::string list = "<ul>";
  for (int k = 0; k < 60'000; ++k) {
    std::string n = std::to_string(k);
    list += "<li><a href=\"/item/" + n + "\" class=\"item-link\">Item number " + n + "</a> <span>note</span></li>";
  }
  list += "</ul>";
  // Paragraphs and list items left to close themselves, a font closed only after a list, tables.
  std::string tags;
  for (int k = 0; k < 12'000; ++k) {
    std::string n = std::to_string(k);
    tags += "<div class=c" + n + "><p>Text <b>bold</b> <i>it <a href=/x" + n + ">l</a></i> more<p>next <font color=#" +
            std::to_string(k % 1000) + ">font over a list<ul><li>one<li>two <s>gone</s></ul></font>";
    if (k % 10 == 0) tags += "<table><tr><td><em>cell " + n + "</em><td><strong>x<tr><td>y</table>";
    tags += "</div>";
  }
  return {
      {"an article and a comment section of 65,000 blocks", page(long_page_article(20), comments), 20},
      {"a 1 MB article and a script holding 60,000 '<'", page(long_page_article(3300), script), 3300},
      {"a list of 60,000 links", page(long_page_article(20) + list, ""), 20},
      {"an article and 200,000 tags", page(long_page_article(20) + tags, ""), 20},
  };
}

}  // namespace cv::testing

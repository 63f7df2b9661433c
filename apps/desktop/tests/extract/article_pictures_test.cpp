#include "extract/article_pictures.hpp"

#include <gtest/gtest.h>

#include "extract/extractor.hpp"
#include "support/extract_pages.hpp"

using namespace cv::extract;
using cv::html::Document;
using cv::testing::body_doc;
using cv::testing::words;

namespace {

const cv::url::Url& page_url() { return cv::testing::extract_page_url(); }

}  // namespace

// The image and length tests take a box of pictures without text for furniture. The article's
// own pictures come in such boxes too: one picture in its wrapper, the parts of a figure, a
// table of results, a gallery list, an encyclopedia's picture box with its linked caption.
TEST(ArticlePictures, CleaningKeepsTheArticlesPictures) {
  const std::string para = "<p>" + words(40) + "</p>";
  auto rows = [](int n, const std::string& cell) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<tr><td>" + cell + "</td><td><img src=//h/ok.png></td></tr>";
    return s;
  };
  // A caption of 40 characters, `linked` of them a link's.
  auto caption = [](std::size_t linked) {
    return "<div>" + words(40 - linked) + "<a href=//h/w>" + words(linked) + "</a></div>";
  };
  struct {
    std::string inner;
    bool stays;  // the box with its pictures
  } cases[] = {
      {"<div><img src=//h/a.jpg></div>", true},
      {"<div><a href=//h/big.jpg><img src=//h/a.jpg></a></div>", true},
      {"<div><img src=//h/a.jpg><img src=//h/b.jpg><img src=//h/c.jpg></div>", false},
      {"<figure><div><img src=//h/a.jpg><img src=//h/b.jpg><img src=//h/c.jpg></div></figure>", true},
      {"<figure><div><div><img src=//h/a.jpg></div><div><img src=//h/b.jpg></div></div></figure>", true},
      {"<div><figure><img src=//h/a.jpg></figure><figure><div><img src=//h/b.jpg></div></figure>"
       "<figure><img src=//h/c.jpg></figure></div>", true},
      {"<div><figure><img src=//h/a.jpg></figure><img src=//h/b.jpg><img src=//h/c.jpg></div>", false},
      // In a figure a short text with no picture is still judged by its length.
      {"<figure><div>AP</div></figure>", false},
      {"<table><tr><th>Test</th><th>Result</th></tr>" + rows(4, "test name") + "</table>", true},
      {"<table><caption>Results</caption>" + rows(4, "test name") + "</table>", true},
      {"<table>" + rows(10, "test name") + "</table>", true},
      {"<table>" + rows(3, "test name") + "</table>", false},
      {"<table><tr><th>x</th></tr><tr><td><table>" + rows(3, "test name") + "</table></td></tr></table>", false},
      {"<ul><li><img src=//h/a.jpg></li><li><img src=//h/b.jpg></li><li><img src=//h/c.jpg></li></ul>", true},
      {"<ul><li><img src=//h/a.jpg></li><li><img src=//h/b.jpg></li><li>x</li></ul>", false},
      {"<ul><li><img src=//h/a.jpg><img src=//h/b.jpg></li><li><img src=//h/c.jpg></li></ul>", false},
      {"<div><a href=//h/f><img src=//h/a.jpg></a>" + caption(12) + "</div>", true},
      {"<div><div><a href=//h/f><img src=//h/a.jpg></a>" + caption(18) + "</div></div>", true},
      {"<div><a href=//h/f><img src=//h/a.jpg></a>" + caption(20) + "</div>", false},
      {"<div>" + words(20) + "<img src=//h/a.jpg>" + caption(18) + "</div>", false},
  };
  for (auto& c : cases) {
    Document d = body_doc("<section>" + para + c.inner + para + "</section>");
    CandidateTable none;
    clean_candidate(*d.body(), page_url(), none);
    const std::string out = cv::html::inner_html(*d.body());
    EXPECT_EQ(out.find("<img") != std::string::npos, c.stays) << c.inner << "\n-> " << out;
  }
  // A box whose image has no source to show keeps nothing, and goes as before.
  for (const char* empty : {"<table><tr><td><img alt=x></td></tr></table>", "<ul><li><img></li></ul>",
                            "<figure><table><tr><td><img><img><img></td></tr></table></figure>"}) {
    Document d = body_doc("<section>" + para + empty + para + "</section>");
    CandidateTable none;
    clean_candidate(*d.body(), page_url(), none);
    EXPECT_EQ(cv::html::inner_html(*d.body()->child(0)), para + (std::string_view(empty).starts_with("<figure") ? "<figure></figure>" : "") + para) << empty;
  }
  // The caption of a picture box is judged on its own: a link-dense one goes, the picture stays.
  Document box = body_doc("<section><div><a href=//h/f><img src=//h/a.jpg></a>" + caption(12) + "</div></section>");
  CandidateTable none;
  clean_candidate(*box.body(), page_url(), none);
  EXPECT_EQ(cv::html::inner_html(*box.body()->child(0)),
            "<div><a href=\"//h/f\"><img src=\"//h/a.jpg\"></a></div>");

  // An image given by its candidates alone takes the largest of them as its source.
  Document set = body_doc("<p><img srcset=\"s.jpg 480w, l.jpg 1080w, m.jpg 800w\" alt=x></p>"
                          "<p><img srcset=\"a.png, b.png 2x\"></p><p><img srcset=\"\"></p>");
  clean_candidate(*set.body(), page_url(), none);
  EXPECT_EQ(cv::html::inner_html(*set.body()),
            "<p><img srcset=\"s.jpg 480w, l.jpg 1080w, m.jpg 800w\" alt=\"x\" src=\"https://example.com/news/2024/l.jpg\"></p>"
            "<p><img srcset=\"a.png, b.png 2x\" src=\"https://example.com/news/2024/b.png\"></p>");
}

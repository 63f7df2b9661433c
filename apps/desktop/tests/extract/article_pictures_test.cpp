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

// What a section holding `inner` between two copies of `para` holds once cleaned.
std::string cleaned_between(const std::string& para, const std::string& inner) {
  Document d = body_doc("<section>" + para + inner + para + "</section>");
  Node* s = d.body()->child(0);
  CandidateTable none;
  clean_candidate(*s, page_url(), none);
  return cv::html::inner_html(*s);
}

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
      // However many of its words are links, the caption does not take its box.
      {"<div><a href=//h/f><img src=//h/a.jpg></a>" + caption(20) + "</div>", true},
      {"<div><a href=//h/f><img src=//h/a.jpg></a>" + caption(40) + "</div>", true},
      // Links beside the picture that are no caption of it are the box's point, as is text of
      // the box's own among links.
      {"<div><a href=//h/f><img src=//h/a.jpg></a><a href=//h/s>" + words(30) + "</a></div>", false},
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
  // The caption of a picture box stays with it, its links too.
  Document box = body_doc("<section><div><a href=//h/f><img src=//h/a.jpg></a>" + caption(12) + "</div></section>");
  CandidateTable none;
  clean_candidate(*box.body(), page_url(), none);
  EXPECT_EQ(cv::html::inner_html(*box.body()->child(0)),
            "<div><a href=\"//h/f\"><img src=\"//h/a.jpg\"></a><div>" + words(28) + "<a href=\"//h/w\">" + words(12) +
                "</a></div></div>");

  // An image given by its candidates alone takes the largest of them as its source.
  Document set = body_doc("<p><img srcset=\"s.jpg 480w, l.jpg 1080w, m.jpg 800w\" alt=x></p>"
                          "<p><img srcset=\"a.png, b.png 2x\"></p><p><img srcset=\"\"></p>");
  clean_candidate(*set.body(), page_url(), none);
  EXPECT_EQ(cv::html::inner_html(*set.body()),
            "<p><img srcset=\"s.jpg 480w, l.jpg 1080w, m.jpg 800w\" alt=\"x\" src=\"https://example.com/news/2024/l.jpg\"></p>"
            "<p><img srcset=\"a.png, b.png 2x\" src=\"https://example.com/news/2024/b.png\"></p>");
}

// A lazy-loading page writes a stand-in into the image (a transparent pixel as a data: address,
// a blurred thumbnail) and the real picture into a noscript after it. The noscript's picture
// takes the stand-in's place; every other noscript stays for the cleaning to remove.
TEST(ArticlePictures, NoscriptPictureTakesTheStandInsPlace) {
  const std::string gif = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      // A framework's image: the pixel, and the real picture's src and srcset in the noscript.
      {"<span><img alt=Crane src=\"" + gif + "\" data-nimg=intrinsic><noscript><img alt=\"Crane\" "
       "srcSet=\"/_next/image?url=%2Fc.jpg&amp;w=640 1x, /_next/image?url=%2Fc.jpg&amp;w=1080 2x\" "
       "src=\"/_next/image?url=%2Fc.jpg&amp;w=1080\"></noscript></span>",
       "<span><img alt=\"Crane\" srcset=\"/_next/image?url=%2Fc.jpg&amp;w=640 1x, /_next/image?url=%2Fc.jpg&amp;w=1080 2x\" "
       "src=\"/_next/image?url=%2Fc.jpg&amp;w=1080\"></span>"},
      // A publishing platform's: the blurred thumbnail in its wrapper, an empty image its script
      // fills, and the full picture in the noscript.
      {"<div><div><img src=\"https://m.example/max/60/1*a.png?q=20\" width=1894></div><img width=1894>"
       "<noscript><img src=\"https://m.example/max/3788/1*a.png\" width=\"1894\"></noscript></div>",
       "<div><div><img src=\"https://m.example/max/3788/1*a.png\" width=\"1894\"></div><img width=\"1894\"></div>"},
      // An empty image with nothing before it is the stand-in itself.
      {"<p>t</p><img class=slot><noscript><img src=r.jpg></noscript>", "<p>t</p><img src=\"r.jpg\">"},
      // The stand-in in its link; a lazy image whose real address the noscript repeats; the real
      // picture repeated; blanks and comments between.
      {"<a href=/full.jpg><img src=thumb.jpg></a><noscript><img src=full.jpg alt=x></noscript>",
       "<a href=\"/full.jpg\"><img src=\"full.jpg\" alt=\"x\"></a>"},
      {"<img class=lazyload data-src=real.jpg src=\"" + gif + "\"><noscript><img src=real.jpg></noscript>",
       "<img src=\"real.jpg\">"},
      {"<img src=real.jpg alt=a><noscript><img src=\"real.jpg\" alt=\"a\"></noscript>", "<img src=\"real.jpg\" alt=\"a\">"},
      {"<img src=s.gif>\n<!--x--><noscript> <img src=r.jpg> </noscript>", "<img src=\"r.jpg\">\n<!--x-->"},
      // Any other noscript stays as it came: text, two images, a frame, an image in a link, one
      // with nothing to show or a pixel, one with a class the page's furniture has.
      {"<img src=s.gif><noscript>Turn scripts on to see the map.</noscript>",
       "<img src=\"s.gif\"><noscript>Turn scripts on to see the map.</noscript>"},
      {"<img src=s.gif><noscript><img src=a.jpg><img src=b.jpg></noscript>",
       "<img src=\"s.gif\"><noscript><img src=a.jpg><img src=b.jpg></noscript>"},
      {"<img src=s.gif><noscript><iframe src=//h/x></iframe></noscript>",
       "<img src=\"s.gif\"><noscript><iframe src=//h/x></iframe></noscript>"},
      {"<img src=s.gif><noscript><a href=x><img src=a.jpg></a></noscript>",
       "<img src=\"s.gif\"><noscript><a href=x><img src=a.jpg></a></noscript>"},
      {"<img src=s.gif><noscript><img alt=x></noscript>", "<img src=\"s.gif\"><noscript><img alt=x></noscript>"},
      {"<img src=a.jpg><noscript><img src=//t/px.gif width=1 height=1></noscript>",
       "<img src=\"a.jpg\"><noscript><img src=//t/px.gif width=1 height=1></noscript>"},
      {"<img src=s.gif><noscript><img class=sidebar-thumb src=r.jpg></noscript>",
       "<img src=\"s.gif\"><noscript><img class=sidebar-thumb src=r.jpg></noscript>"},
      // A noscript that follows no image, or an element holding more, or text, is no stand-in's.
      {"<p>t</p><noscript><img src=r.jpg></noscript>", "<p>t</p><noscript><img src=r.jpg></noscript>"},
      {"<div><img src=a><img src=b></div><noscript><img src=r.jpg></noscript>",
       "<div><img src=\"a\"><img src=\"b\"></div><noscript><img src=r.jpg></noscript>"},
      {"<img src=s.gif> Map <noscript><img src=r.jpg></noscript>", "<img src=\"s.gif\"> Map <noscript><img src=r.jpg></noscript>"},
      {"<img src=s.gif><script>x</script><noscript><img src=r.jpg></noscript>",
       "<img src=\"s.gif\"><noscript><img src=r.jpg></noscript>"},
      // A stand-in whose box goes takes nothing in.
      {"<div class=sidebar><img src=s.gif></div><noscript><img src=r.jpg></noscript>", "<noscript><img src=r.jpg></noscript>"},
  };
  for (auto& c : cases) {
    Document d = body_doc(c.in);
    prune_document(d.root());
    EXPECT_EQ(cv::html::inner_html(*d.body()), c.out) << c.in;
  }

  // The picture taken in is then read as any image: its lazy address and its candidates.
  const std::string para = "<p>" + words(60) + ". One, two.</p>";
  const std::string page = "<article>" + para + "<div><img src=\"" + gif + "\"><noscript><img data-src=/real.jpg src=\"" + gif +
                           "\" alt=Quay></noscript></div>" + para + "<p><img src=\"" + gif +
                           "\"><noscript><img srcset=\"/s.jpg 480w, /l.jpg 1080w\"></noscript></p>" + para + "</article>";
  EXPECT_EQ(extract_main_content(page, page_url()),
            para + "<div><img data-src=\"/real.jpg\" src=\"https://example.com/real.jpg\" alt=\"Quay\"></div>" + para +
                "<p><img srcset=\"/s.jpg 480w, /l.jpg 1080w\" src=\"https://example.com/l.jpg\"></p>" + para);
}

// The text that stands beside a kept picture in its box is its caption: the length and link-
// density tests do not take it, however short or linked. Where the picture goes it may go too.
TEST(ArticlePictures, CaptionsStayWithTheirPicture) {
  const std::string para = "<p>" + words(40) + "</p>";
  const std::string thumb = "<a href=//h/File:Crane.jpg><img src=//u/crane.jpg></a>";
  const std::string magnify = "<div class=magnify><a href=//h/File:Crane.jpg title=Enlarge></a></div>";
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"<div class=\"thumb tright\"><div class=thumbinner>" + thumb + "<div class=thumbcaption>" + magnify +
           "Harbour crane</div></div></div>",
       "<div><div><a href=\"//h/File:Crane.jpg\"><img src=\"//u/crane.jpg\"></a><div>Harbour crane</div></div></div>"},
      {"<div class=\"thumb tright\"><div class=thumbinner>" + thumb + "<div class=thumbcaption>" + magnify +
           "The <a href=//h/Ferry>morning ferry</a> leaving the <a href=//h/Quay>old quay</a></div></div></div>",
       "<div><div><a href=\"//h/File:Crane.jpg\"><img src=\"//u/crane.jpg\"></a><div>The <a href=\"//h/Ferry\">morning "
       "ferry</a> leaving the <a href=\"//h/Quay\">old quay</a></div></div></div>"},
      {"<figure><div><img src=//u/a.jpg></div><div class=caption>Harbour crane</div></figure>",
       "<figure><div><img src=\"//u/a.jpg\"></div><div>Harbour crane</div></figure>"},
      {"<figure><img src=//u/a.jpg><figcaption><div>AP</div></figcaption></figure>",
       "<figure><img src=\"//u/a.jpg\"><figcaption><div>AP</div></figcaption></figure>"},
      {"<figure><div><img src=//u/a.jpg></div><div><p>Crane</p></div></figure>",
       "<figure><div><img src=\"//u/a.jpg\"></div><div><p>Crane</p></div></figure>"},
      // A gallery's item: the picture, and a paragraph that is its caption.
      {"<ul><li><div><div class=thumb><div>" + thumb + "</div></div><div class=gallerytext><p><a href=//h/C>Crane</a> at "
       "<a href=//h/Q>the quay</a></p></div></div></li></ul>",
       "<ul><li><div><div><div><a href=\"//h/File:Crane.jpg\"><img src=\"//u/crane.jpg\"></a></div></div><div><p><a "
       "href=\"//h/C\">Crane</a> at <a href=\"//h/Q\">the quay</a></p></div></div></li></ul>"},
      // A caption and its credit.
      {"<div><img src=//u/a.jpg><div>Harbour crane</div><div>Photo: <a href=//h/ap>AP</a></div></div>",
       "<div><img src=\"//u/a.jpg\"><div>Harbour crane</div><div>Photo: <a href=\"//h/ap\">AP</a></div></div>"},
      // Three blocks of text beside a picture are no caption of it, nor is a block of blocks beside
      // a lead picture (nor the blocks in it): they are judged as any.
      {"<div><img src=//u/a.jpg><div>Harbour crane</div><div>Photo: AP</div><div>Share</div></div>",
       "<div><img src=\"//u/a.jpg\"></div>"},
      {"<div><div><img src=//u/a.jpg></div><div>" + para + para + "<div>Read more</div></div></div>",
       "<div><div><img src=\"//u/a.jpg\"></div><div>" + para + para + "</div></div>"},
      {"<div><div><img src=//u/a.jpg></div><div>" + para + para + "<a href=//h/r>" + words(60) + "</a></div></div>",
       ""},
      // Nor is a list of links beside a logo.
      {"<div><a href=//h/><img src=//u/logo.png></a><ul><li><a href=//h/n>News</a></li><li><a href=//h/a>About "
       "us</a></li></ul></div>",
       ""},
      // Where the picture goes, its caption goes with it: one without a source, one whose box
      // goes for its class.
      {"<div><img alt=x><div>Harbour crane</div></div>", ""},
      {"<div><div class=promo><img src=//u/a.jpg></div><div>Harbour crane</div></div>", ""},
      {"<div><div class=promo><img src=//u/a.jpg></div><div>Harbour crane</div><div>" + words(30) + "</div></div>",
       "<div><div>" + words(30) + "</div></div>"},
  };
  for (auto& c : cases) EXPECT_EQ(cleaned_between(para, c.in), para + c.out + para) << c.in;
}

// Furniture that the picture rules would keep: an image that declares itself a pixel or so wide
// or high, and a list of share buttons, judged as any list.
TEST(ArticlePictures, FurnitureIsNotKept) {
  const std::string para = "<p>" + words(40) + "</p>";
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"<div><img src=//t/px.gif width=1 height=1></div>", ""},
      {"<div><img src=//t/px.gif width=0 height=0 alt=\"\"></div>", ""},
      {"<p>Read <img src=//t/px.gif height=\"1px\" width=\" 1\">on</p>", "<p>Read on</p>"},
      {"<div><img src=//h/rule.png width=\"100%\" height=\"1\"></div>", ""},
      {"<div><img src=//h/a.jpg width=\"1%\"></div>", "<div><img src=\"//h/a.jpg\" width=\"1%\"></div>"},
      {"<div><img src=//h/a.jpg width=2 height=abc></div>", "<div><img src=\"//h/a.jpg\" width=\"2\" height=\"abc\"></div>"},
      // The empty drawing a layout script sizes like the picture beside it, percent-encoded or in
      // Base64, goes; a drawing with something in it is a picture.
      {"<p>See<span><span><img alt=\"\" aria-hidden=true src=\"data:image/svg+xml,%3csvg%20xmlns=%27http://"
       "www.w3.org/2000/svg%27%20version=%271.1%27%20width=%27800%27%20height=%27600%27/%3e\"></span>"
       "<img src=//h/a.jpg></span></p>",
       "<p>See<span><span></span><img src=\"//h/a.jpg\"></span></p>"},
      {"<p>See<img src=\"data:image/svg+xml;charset=utf-8,%3Csvg height='600' width='800' "
       "xmlns='http://www.w3.org/2000/svg' version='1.1'%3E%3C/svg%3E\"><img src=//h/a.jpg></p>",
       "<p>See<img src=\"//h/a.jpg\"></p>"},
      {"<p>See<img src=\"data:image/svg+xml;base64,PD94bWwgdmVyc2lvbj0iMS4wIj8+PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAw"
       "MC9zdmciIHdpZHRoPSI4MDAiIGhlaWdodD0iNjAwIi8+\"><img src=//h/a.jpg></p>",
       "<p>See<img src=\"//h/a.jpg\"></p>"},
      {"<div><img src=\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='8' height='8'%3E%3Ccircle "
       "r='4'/%3E%3C/svg%3E\"></div>",
       "<div><img src=\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='8' height='8'%3E%3Ccircle "
       "r='4'/%3E%3C/svg%3E\"></div>"},
      {"<div><img src=\"data:image/svg+xml,%3Csvg%3Etext%3C/svg%3E\"></div>",
       "<div><img src=\"data:image/svg+xml,%3Csvg%3Etext%3C/svg%3E\"></div>"},
      // A gallery of pictures that link to their full size stays; a list of share buttons goes,
      // with labels or without, of one button or with a button of its own beside them.
      {"<ul><li><a href=//h/1.jpg><img src=//h/s1.jpg></a></li><li><a href=//h/2.jpg><img src=//h/s2.jpg></a></li></ul>",
       "<ul><li><a href=\"//h/1.jpg\"><img src=\"//h/s1.jpg\"></a></li><li><a href=\"//h/2.jpg\"><img "
       "src=\"//h/s2.jpg\"></a></li></ul>"},
      {"<ul><li><a href=\"https://www.facebook.com/sharer/sharer.php?u=x\"><img src=/i/fb.svg> Facebook</a></li>"
       "<li><a href=\"https://twitter.com/intent/tweet?url=x\"><img src=/i/tw.svg> Twitter</a></li></ul>",
       ""},
      {"<ul><li><a href=\"https://www.linkedin.com/shareArticle?url=x\"><img src=/i/in.svg></a></li></ul>", ""},
      {"<ul><li><a href=\"https://reddit.com/submit?url=x\"><img src=/i/r.svg></a></li><li><button><img "
       "src=/i/copy.svg></button></li></ul>",
       ""},
      {"<ul><li><a href=\"https://reddit.com/submit?url=x\"><img src=/i/r.svg></a></li><li><a href=//h/2.jpg><img "
       "src=//h/s2.jpg></a></li></ul>",
       "<ul><li><a href=\"https://reddit.com/submit?url=x\"><img src=\"https://example.com/i/r.svg\"></a></li><li><a "
       "href=\"//h/2.jpg\"><img src=\"//h/s2.jpg\"></a></li></ul>"},
  };
  for (auto& c : cases) EXPECT_EQ(cleaned_between(para, c.in), para + c.out + para) << c.in;

  // The sharing services, each in a list of two of its buttons.
  for (const char* href :
       {"https://www.facebook.com/sharer/sharer.php?u=x", "https://m.facebook.com/dialog/share?href=x",
        "https://twitter.com/intent/tweet?text=x", "https://x.com/intent/post?url=x", "//twitter.com/share?url=x",
        "https://www.linkedin.com/sharing/share-offsite/?url=x", "https://www.reddit.com/submit?url=x",
        "https://pinterest.com/pin/create/button/?url=x", "https://api.whatsapp.com/send?text=x", "https://wa.me/?text=x",
        "https://telegram.me/share/url?url=x", "https://t.me/share/url?url=x", "https://www.tumblr.com/widgets/share/tool?url=x",
        "https://vk.com/share.php?url=x", "https://getpocket.com/save?url=x", "https://news.ycombinator.com/submitlink?u=x",
        "https://bsky.app/intent/compose?text=x", "https://www.threads.net/intent/post?text=x",
        "https://service.weibo.com/share/share.php?url=x", "mailto:?subject=x&amp;body=y", "MAILTO:?body=y"}) {
    const std::string button = std::string("<li><a href=\"") + href + "\"><img src=/i/s.svg></a></li>";
    EXPECT_EQ(cleaned_between(para, "<ul>" + button + button + "</ul>"), para + para) << href;
  }
  // Links that share nothing: a profile, a mail to someone, the service's own home page.
  for (const char* href : {"https://www.facebook.com/harbourtown", "mailto:editor@example.com", "https://twitter.com/",
                           "https://sharer.example.com/sharer", "https://notfacebook.com/sharer.php"}) {
    const std::string item = std::string("<li><a href=\"") + href + "\"><img src=//h/s.jpg></a></li>";
    EXPECT_NE(cleaned_between(para, "<ul>" + item + item + "</ul>").find("<ul>"), std::string::npos) << href;
  }
}

// The source the cleaning gives an image is a web address or one relative to the page: a
// script's address, a document in a data: address or another scheme never is. An image with
// no such candidate goes; a lazy image keeps the stand-in it came with.
TEST(ArticlePictures, OnlyWebAddressesBecomeSources) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<img srcset=\"javascript:alert(1) 2x\">", ""},
      {"<img srcset=\"vbscript:msgbox(1) 2x\">", ""},
      {"<img srcset=\"data:text/html,<b>x</b> 2x\">", ""},
      {"<img srcset=\"data:image/png;base64,AAAA 2x\">", ""},
      {"<img srcset=\"JaVaScRiPt:alert(1) 2x, ok.png 1x\">",
       "<img srcset=\"JaVaScRiPt:alert(1) 2x, ok.png 1x\" src=\"https://example.com/news/2024/ok.png\">"},
      {"<img srcset=\"//cdn/x.png 1x, javascript:a 3x, ftp://h/y.png 4x\">",
       "<img srcset=\"//cdn/x.png 1x, javascript:a 3x, ftp://h/y.png 4x\" src=\"//cdn/x.png\">"},
      {"<img srcset=\"https://h/a.png 1x, HTTP://h/b.png 2x\">",
       "<img srcset=\"https://h/a.png 1x, HTTP://h/b.png 2x\" src=\"http://h/b.png\">"},
      {"<img data-src=\"java&#9;script:alert(1)\" src=\"data:image/gif;base64,R0lG\">",
       "<img data-src=\"java\tscript:alert(1)\" src=\"data:image/gif;base64,R0lG\">"},
      {"<img data-src=\" javascript:alert(1)\" data-srcset=\"vbscript:x 2x, /real.jpg 1x\" src=\"\">",
       "<img data-src=\" javascript:alert(1)\" data-srcset=\"vbscript:x 2x, /real.jpg 1x\" src=\"https://example.com/real.jpg\">"},
  };
  for (auto& c : cases) {
    Document d = body_doc(std::string("<p>Quay") + c.in + "</p>");
    CandidateTable none;
    clean_candidate(*d.body(), page_url(), none);
    EXPECT_EQ(cv::html::inner_html(*d.body()), std::string("<p>Quay") + c.out + "</p>") << c.in;
  }
}

#include "extract/extractor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "extract/tree_queries.hpp"
#include "support/extract_pages.hpp"
#include "support/scoring_pages.hpp"
#include "support/seconds_to_run.hpp"

using namespace cv::extract;
using cv::html::Document;

namespace {

// What a deep page may cost, as a multiple of an ordinary page of its size.
constexpr double kDeepPageBound = 10;

using cv::testing::body_doc;
using cv::testing::words;
const cv::url::Url& page_url() { return cv::testing::extract_page_url(); }

}  // namespace

TEST(Extract, PruneWrapsTextAfterBreakRuns) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Intro<br><br>more text", "Intro<br><br><p>more text</p>"},
      {"<br> <br> Tail", "<br> <br><p> Tail</p>"},
      {"<br><!--c--><br>T", "<br><!--c--><br><p>T</p>"},
      {"<br>A<br>B", "<br>A<br><p>B</p>"},
      {"<br><br>A<br><br>B", "<br><br><p>A</p><br><br><p>B</p>"},
      {"<br><br><b>x</b> tail", "<br><br><b>x</b> tail"},
      {"<br class=menu><br>T", "<br><p>T</p>"},
      {"<span><br><br>in</span>", "<span><br><br><p>in</p></span>"},
      {"<script>x</script><style>y</style><noscript>z</noscript>", "<noscript>z</noscript>"},
      {"<div class=sidebar>s</div><div class=sidebar-content>k</div>", "<div class=\"sidebar-content\">k</div>"},
      {"<div id=main class=comment-list>c</div>", ""},
  };
  for (auto& c : cases) {
    Document d = body_doc(c.in);
    prune_document(d.root());
    EXPECT_EQ(cv::html::inner_html(*d.body()), c.out) << c.in;
  }
  // The body and the root element hold the whole page, whatever their classes say.
  for (const char* page : {"<body class=sidebar>k</body>", "<html class=\"header-spacing spacing\"><body>k</body>",
                           "<html id=comments class=menu><body class=footer>k</body>"}) {
    Document b = Document::parse(page);
    prune_document(b.root());
    ASSERT_NE(b.body(), nullptr) << page;
    EXPECT_EQ(cv::html::inner_html(*b.body()), "k") << page;
  }
}

TEST(Extract, ScoringCreditsParentTwiceAndGrandparent) {
  Document d = body_doc("<p>" + words(250) + ", a, b, c, d</p>");
  EXPECT_EQ(content_score(*d.body()->child(0)), 7.0f);
  Document e = body_doc("<p>" + words(1000) + "</p>");
  EXPECT_EQ(content_score(*e.body()->child(0)), 4.0f);

  // A block worth 3 (two punctuation marks, under 100 characters).
  Document f = body_doc("<article><div class=content><div>Some words here, and more; yes!</div></div></article>");
  CandidateTable t;
  score_candidates(f.root(), t);
  Node* article = f.body()->child(0);
  EXPECT_EQ(t.at(node_key(*article->child(0))).score, 36.0f);
  EXPECT_EQ(t.at(node_key(*article)).score, 14.5f);

  Document g = body_doc("<p>" + words(19) + "</p><p>" + words(20) + "</p><div><span>" + words(30) +
                        "</span></div><div>" + words(30) + "<img></div><section>" + words(30) + "<dl></dl></section>");
  Node* body = g.body();
  bool expect[] = {false, true, true, false, false};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(is_scoring_block(*body->child(static_cast<std::size_t>(i))), expect[i]) << i;

  Document w = body_doc("<div id=main class=comment-list></div><div class=post-comments></div><div><a>" + words(30) + "</a></div>");
  EXPECT_EQ(class_weight(*w.body()->child(0)), 0.0f);
  EXPECT_EQ(class_weight(*w.body()->child(1)), 0.0f);
  EXPECT_EQ(link_density(*w.body()->child(2)), 1.0f);
  EXPECT_EQ(link_density(*w.body()->child(0)), 0.0f);
}

TEST(Extract, BoilerplateThresholds) {
  std::string para = "<p>" + words(40) + "</p>";
  std::string text20 = words(24);
  auto lis = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<li>" + words(30) + "</li>";
    return s;
  };
  struct {
    std::string inner;
    bool stays;
  } cases[] = {
      {"<div class=widget>" + para + "</div>", false},
      {"<div><img src=a><img src=b><img src=c>" + para + "</div>", false},
      {"<div>" + text20 + "<img src=a><img src=b>" + para + "</div>", true},
      {"<div>" + lis(101) + "</div>", false},
      {"<div>" + lis(100) + "</div>", true},
      {"<ul>" + lis(101) + "</ul>", true},
      {"<form><input>" + para + para + "</form>", false},
      {"<form><input>" + para + para + para + "</form>", true},
      {"<table><tr><td>" + words(24) + "</td></tr></table>", false},
      {"<table><tr><td><img src=a><p>" + words(10) + "</p></td></tr></table>", true},
      {"<div><p>" + words(30) + "</p><a href=x>" + words(10) + "</a></div>", false},
      {"<div class=content><p>" + words(30) + "</p><a href=x>" + words(10) + "</a></div>", true},
      {"<div><embed>" + words(34) + "</div>", false},
      {"<div><embed>" + words(35) + "</div>", true},
      {"<div><embed><embed>" + words(200) + "</div>", false},
  };
  for (auto& c : cases) {
    Document d = body_doc("<section>" + c.inner + "</section>");
    CandidateTable none;
    clean_candidate(*d.body(), page_url(), none);
    EXPECT_EQ(d.body()->child(0)->child_count() > 0, c.stays) << c.inner;
  }
}

// A listing is the code's, marks and all: the highlighter's classes (a comment's span) do not
// take it to the furniture, its lines are neither wrapped nor judged as blocks, an anchor in it
// marks a place, and a short one is not taken for boilerplate by its length.
TEST(Extract, CodeKeepsItsCommentsAndLines) {
  struct {
    const char* in;
    const char* out;
  } pruned[] = {
      {"<pre><code><span class=hljs-comment>// the header</span>\nrun()</code></pre>",
       "<pre><code><span class=\"hljs-comment\">// the header</span>\nrun()</code></pre>"},
      {"<pre class=language-js><span class=\"token comment\">/* menu */</span></pre>",
       "<pre class=\"language-js\"><span class=\"token comment\">/* menu */</span></pre>"},
      {"<p>run <code><span class=hljs-comment>#note</span></code></p>", "<p>run <code><span class=\"hljs-comment\">#note</span></code></p>"},
      {"<pre><code>a = 1<br><br>b = 2</code></pre>", "<pre><code>a = 1<br><br>b = 2</code></pre>"},
      {"<pre><script>x</script>y</pre>", "<pre>y</pre>"},
      // Outside code the furniture still goes, and a comment block is no listing.
      {"<div class=comment><pre>x</pre></div><span class=comment>y</span>", ""},
  };
  for (auto& c : pruned) {
    Document d = body_doc(c.in);
    prune_document(d.root());
    EXPECT_EQ(cv::html::inner_html(*d.body()), c.out) << c.in;
  }

  const std::string para = "<p>" + words(40) + "</p>";
  struct {
    const char* in;
    const char* out;
  } cleaned[] = {
      {"<pre><div>int a;</div><div></div><div>}</div></pre>", "<pre><div>int a;</div><div></div><div>}</div></pre>"},
      {"<pre><a id=ref-1>[1]</a> RFC 2119</pre>", "<pre><a>[1]</a> RFC 2119</pre>"},
      {"<div class=highlight-sh><div class=highlight><pre>$ hg init public\n</pre></div></div>",
       "<div><div><pre>$ hg init public\n</pre></div></div>"},
      {"<pre><ul><li>x</li></ul></pre>", "<pre><ul><li>x</li></ul></pre>"},
      // Outside a listing an anchor without a target and a short block still go.
      {"<div><span>$ hg</span></div><a>[1]</a>", ""},
  };
  for (auto& c : cleaned) {
    Document d = body_doc("<section>" + para + c.in + para + "</section>");
    Node* s = d.body()->child(0);
    CandidateTable none;
    clean_candidate(*s, page_url(), none);
    EXPECT_EQ(cv::html::inner_html(*s), para + c.out + para) << c.in;
  }
}

TEST(Extract, CleaningRemovesFurnitureAndResolvesAddresses) {
  Document d = body_doc(
      "<div id=w class=x style=y><h1>T</h1><h2>S</h2><!--c--> <a>gone</a><img>"
      "<p><img src='../a.png'><img src=''><img src='//cdn/x.png'><img src='https://h/y.png'>"
      "<img src='HTTPS://H/z.png'><a href='/q?a=1&amp;b'>l</a></p>"
      "<p><br></p><li><p> </p></li><dd><canvas></canvas></dd><footer>f</footer></div>");
  Node* w = d.body()->child(0);
  CandidateTable none;
  clean_candidate(*w, page_url(), none);
  EXPECT_EQ(cv::html::outer_html(*w),
            "<div><h2>S</h2><p><img src=\"https://example.com/news/a.png\">"
            "<img src=\"https://example.com/news/2024/item.html\"><img src=\"//cdn/x.png\">"
            "<img src=\"https://h/y.png\"><img src=\"https://h/z.png\">"
            "<a href=\"https://example.com/q?a=1&amp;b\">l</a></p><p><br></p></div>");
}

// A blank text between two pieces of inline content is the space between two words: it stays
// as one space, also where the edges of inline elements lie between (the blank the first, last
// or only child of one). Every other blank goes, as do the comments and condemned elements
// around it: at the edges of a block, beside a line break or a block. Inside `pre` every text
// stays as written.
TEST(Extract, CleaningKeepsOneSpaceBetweenInlineContent) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<a href=//h/1>sovereign</a> <a href=//h/2>island</a>", "<a href=\"//h/1\">sovereign</a> <a href=\"//h/2\">island</a>"},
      {"<b>liberalised</b>\n   <i>free-trade</i>", "<b>liberalised</b> <i>free-trade</i>"},
      {"<img src=//h/a> <img src=//h/b>", "<img src=\"//h/a\"> <img src=\"//h/b\">"},
      {"x<!--c-->\t<sup>1</sup>", "x <sup>1</sup>"},
      // A run of blanks parted by what the cleaning removes gives one space, not one each.
      {"<em>x</em> <!--c--> <a>gone</a>\n<h1>t</h1> <em>y</em>", "<em>x</em> <em>y</em>"},
      {"<span>x</span> <br> <span>y</span>", "<span>x</span><br><span>y</span>"},
      {"<code>x</code> <p>block</p> <code>y</code>", "<code>x</code><p>block</p><code>y</code>"},
      {"\n  <p>one</p>\n  <p>two</p>\n", "<p>one</p><p>two</p>"},
      {" <span>edge</span> ", "<span>edge</span>"},
      {"<span> </span><b>x</b>", "<span></span><b>x</b>"},
      // In code the blank between two highlighted lines is the line break itself.
      {"<pre><span>a()</span>\n  <span>b()</span></pre>", "<pre><span>a()</span>\n  <span>b()</span></pre>"},
      {"<pre><code><i>x</i>\n<b>y</b></code>\n</pre>", "<pre><code><i>x</i>\n<b>y</b></code>\n</pre>"},
      {"<pre><code><span><span>AS zscore</span>\n</span><span>FROM</span> series;</code></pre>",
       "<pre><code><span><span>AS zscore</span>\n</span><span>FROM</span> series;</code></pre>"},
      {"<pre>\n\n<span>a</span><span>\t</span>\n<p> </p><span>b</span>\n</pre>",
       "<pre>\n<span>a</span><span>\t</span>\n<p> </p><span>b</span>\n</pre>"},
      // The edges of inline elements, however deep, between two words.
      {"That means<em> </em>predictable", "That means<em> </em>predictable"},
      {"<span><a href=//h/1>one</a> </span><a href=//h/2>two</a>",
       "<span><a href=\"//h/1\">one</a> </span><a href=\"//h/2\">two</a>"},
      {"<a href=//h/1>one</a><span> <a href=//h/2>two</a></span>",
       "<a href=\"//h/1\">one</a><span> <a href=\"//h/2\">two</a></span>"},
      {"x<b><i>\t\n</i></b>y", "x<b><i> </i></b>y"},
      {"X<EM> </EM>Y", "X<em> </em>Y"},
      {"Price<span>&nbsp;</span>list", "Price<span> </span>list"},
      {"run <code>make</code><code> </code><code>test</code>", "run <code>make</code><code> </code><code>test</code>"},
      {"中文<em> </em>文字<span>内容</span>", "中文<em> </em>文字<span>内容</span>"},
      {"<a href=//h/1><img src=//h/a> </a>caption", "<a href=\"//h/1\"><img src=\"//h/a\"> </a>caption"},
      {"<b>one</b><wbr> <b>two</b>", "<b>one</b><wbr> <b>two</b>"},
      {"<ruby>漢<rt>kan</rt></ruby> <b>next</b>", "<ruby>漢<rt>kan</rt></ruby> <b>next</b>"},
      // An element the browser does not know, a custom one too, runs on inline, as do those it
      // never shows; in a drawing the blanks between its parts are none of the text's.
      {"<b>zeta</b> <x-term>eta</x-term>", "<b>zeta</b> <x-term>eta</x-term>"},
      {"epsilon<x-term> </x-term>zeta", "epsilon<x-term> </x-term>zeta"},
      {"<b>a</b> <map><b>b</b></map> <slot>c</slot> <o:p>d</o:p>\n<source> <font>e</font>",
       "<b>a</b> <map><b>b</b></map> <slot>c</slot> <o:p>d</o:p> <source><font>e</font>"},
      {"<b>a</b> <marquee> <b>b</b> </marquee> <b>c</b>", "<b>a</b> <marquee><b>b</b></marquee> <b>c</b>"},
      {"x <svg><text>a</text> <text>b</text></svg> y", "x <svg><text>a</text><text>b</text></svg> y"},
      // Of a run across edges only the first blank stays.
      {"x<b> </b> <i> <u> </u></i>y", "x<b> </b><i><u></u></i>y"},
      // What the cleaning removes between two words is looked past, on either side of an edge.
      {"x<span><!--c--> <a>gone</a></span><h1>t</h1>y", "x<span> </span>y"},
      // At the edges of a block, beside a line break or a block, a blank goes however it is nested.
      {"<p><b> </b>edge<i><u> </u></i></p>", "<p><b></b>edge<i><u></u></i></p>"},
      {"one<b> </b><br><i> </i>two", "one<b></b><br><i></i>two"},
      {"<b>lead</b><i> </i><p>block</p><i> </i><b>tail</b>", "<b>lead</b><i></i><p>block</p><i></i><b>tail</b>"},
      {"<span></span> <b>x</b>", "<span></span><b>x</b>"},
      {"<li><p> </p> </li><li><span> </span>x</li>", "<li><span></span>x</li>"},
      // An inline object holds a line of its own: its first and last blanks go, those beside it stay.
      {"x <button> <b>ok</b> </button> y", "x <button><b>ok</b></button> y"},
      {"<b>x</b> <button> </button> <b>y</b>", "<b>x</b> <button></button> <b>y</b>"},
  };
  for (auto& c : cases) {
    Document d = body_doc(std::string("<div>") + c.in + "</div>");
    Node* w = d.body()->child(0);
    CandidateTable none;
    clean_candidate(*w, page_url(), none);
    EXPECT_EQ(cv::html::inner_html(*w), c.out) << c.in;
  }
}

TEST(Extract, PipelineChoosesAndUnwrapsTheWinner) {
  EXPECT_EQ(extract_main_content("", page_url()), "<html><head></head><body></body></html>");
  // No scoring block: the document wins and is cleaned whole.
  EXPECT_EQ(extract_main_content("<!DOCTYPE html><title>t</title><p>short</p>", page_url()),
            "<!DOCTYPE html><html><head><title>t</title></head><body><p>short</p></body></html>");

  std::string p3 = "<p>" + words(60) + ". One, two.</p>";
  std::string page = "<div class=nav><a href=/a>" + words(80) + "</a></div><div id=story>" + p3 + p3 + p3 + "</div>";
  EXPECT_EQ(extract_main_content(page, page_url()), p3 + p3 + p3);

  // Equal scores: the smaller key in byte order wins (child 10 of body before child 2).
  std::string tie;
  for (int i = 0; i < 11; ++i) tie += i == 2 || i == 10 ? "<div><p>" + words(40) + std::to_string(i) + "</p></div>" : "<b></b>";
  std::string out = extract_main_content(tie, page_url());
  EXPECT_NE(out.find("10</p>"), std::string::npos);
  EXPECT_EQ(out.find("2</p>"), std::string::npos);

  EXPECT_EQ(extract_main_content("\xEF\xBB\xBF<div><p>" + words(40) + "\xFF</p></div>", page_url()),
            "<p>" + words(40) + "\xEF\xBF\xBD</p>");

  // A root element classed like page furniture, as one publishing group's pages are, took the
  // whole page with it.
  EXPECT_EQ(extract_main_content("<!DOCTYPE html><html class=\"header-spacing spacing\"><body>" + page + "</body></html>",
                                 page_url()),
            p3 + p3 + p3);
}

// Under a deep stack of divisions each text block's key was built again by copying the growing
// key at every level, and a block nested in blocks read the text of all of them again with
// one pattern search a comma: from seconds to minutes a megabyte. What a page costs now
// follows its size: no more than a few times what an ordinary article of the same size costs,
// measured beside it.
TEST(Extract, DeepPagesCostWhatTheirSizeDoes) {
  for (const auto& page : cv::testing::scoring_pages(1u << 20)) {
    SCOPED_TRACE(page.what);
    const std::string ordinary = cv::testing::repeat_to(
        "<article>", "<p>An ordinary paragraph of an article, with a comma or two, and a full stop.</p>",
        page.html.size());
    std::string out;
    const double ratio = cv::testing::times_as_long([&] { out = extract_main_content(page.html, page_url()); },
                                                    [&] { (void)extract_main_content(ordinary, page_url()); },
                                                    kDeepPageBound);
    std::printf("  %s: %.2f times the ordinary page\n", page.what, ratio);
    EXPECT_LT(ratio, kDeepPageBound);
    EXPECT_NE(out.find(page.text), std::string::npos);
  }
}

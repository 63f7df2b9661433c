#include "extract/listing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "extract/extractor.hpp"

using namespace cv::extract;

namespace {

const cv::url::Url& page_url() {
  static const cv::url::Url u = *cv::url::Url::parse("https://example.com/posts/build.html");
  return u;
}

// An article whose last block is `tail`, left as the page leaves it: what the parser puts into
// a listing left open runs to the end of the article.
std::string article(const std::string& tail) {
  return "<!DOCTYPE html><body><div class=site><article class=post><h1>Building</h1>"
         "<p>This article explains how to build the tool from its sources, step by step, with care.</p>"
         "<p>First you fetch the sources, then you configure them, and then you build them all.</p>" +
         tail + "</article><div id=sidebar>side</div></div></body>";
}

const std::string kLead =
    "<p>This article explains how to build the tool from its sources, step by step, with care.</p>"
    "<p>First you fetch the sources, then you configure them, and then you build them all.</p>";

// An article's last block, and the extraction's end after the lead paragraphs.
struct Shape {
  const char* what;
  const char* tail;
  const char* out;
};

}  // namespace

// A listing the page leaves open holds the rest of the article, as the parser nests it: its share
// bar, its forms, its comments. A `code` left open in a paragraph is reopened by the parser in
// every later block. The listing's own content keeps what the code's marks need; what the parser
// put in it is cleaned as anywhere else.
TEST(Listing, WhatThePageLeftInAnOpenListingIsCleaned) {
  const Shape cases[] = {
      {"an open pre, then the article's text and its furniture",
       "<pre>$ make install<p>Then run it, and see what it says.</p>"
       "<ul class=share><li><a href=https://twitter.com/x>Tweet</a></li><li><a href=https://fb.com/x>Share</a></li></ul>"
       "<form class=subscribe><p>Get the newsletter</p><input name=email><button>Subscribe</button></form>"
       "<section id=comments><h3>2 comments</h3><img src=/avatar.png><p>Nice post, thanks.</p></section>",
       "<pre>$ make install<p>Then run it, and see what it says.</p></pre>"},
      {"a share list right after the listing's text",
       "<pre>$ make install<ul class=share><li><a href=https://twitter.com/x>Tweet</a></li></ul>",
       "<pre>$ make install</pre>"},
      {"an open pre and code, then the comments",
       "<pre><code>int main() { return 0; }<div id=comments><h3>Comments</h3><p>First! This is a comment.</p></div>",
       "<pre><code>int main() { return 0; }</code></pre>"},
      {"a newsletter box", "<pre>$ make install\n<div class=newsletter><form><p>Get the news</p><input name=e><button>Go</button></form></div>",
       "<pre>$ make install\n</pre>"},
      {"numbered lines, then the page",
       "<pre class=prettyprint><ol class=linenums><li class=L0><span class=com>// comment</span></li><li class=L1></li></ol>"
       "<p>After the listing, text of the article.</p><div class=sidebar>side</div>",
       "<pre><ol><li><span>// comment</span></li><li></li></ol><p>After the listing, text of the article.</p></pre>"},
      {"numbered lines, then a share list",
       "<pre><code class=hljs><table class=hljs-ln><tbody><tr><td class=hljs-ln-numbers><div class=hljs-ln-n></div></td>"
       "<td class=hljs-ln-code>x = 1</td></tr></tbody></table><ul class=share><li><a href=https://t.co/x>Tweet</a></li></ul>",
       "<pre><code><table><tbody><tr><td><div></div></td><td>x = 1</td></tr></tbody></table></code></pre>"},
      // Where the page's content began is where it began as parsed, though the furniture there
      // is gone by the time the cleaning looks.
      {"furniture where the page begins",
       "<pre>$ make install<div class=sidebar><h3>More</h3></div><div class=links><a href=https://t.co/x>Tweet</a> "
       "<a href=https://fb.com/x>Share</a></div>",
       "<pre>$ make install</pre>"},
      {"blanks between the page's blocks", "<pre>$ make install<p>Then</p>\n  <p>more <b>x</b> <i>y</i></p>",
       "<pre>$ make install<p>Then</p><p>more <b>x</b> <i>y</i></p></pre>"},
      {"an open code in a paragraph",
       "<p>Call <code>init() first.</p><p>Then more text here, with <span class=comment-count>3 comments</span> on it.</p>"
       "<p>Share it: <a class=twitter-share href=https://twitter.com/share>Tweet</a></p>"
       "<p>One line<br><br>another line of text after it.</p><footer>f</footer>",
       "<p>Call <code>init() first.</code></p><p><code>Then more text here, with  on it.</code></p>"
       "<p><code>Share it: </code></p><p><code>One line<br><br><p>another line of text after it.</p></code></p>"},
      {"an open code holding a block", "Run <code>make<div class=menu>Home of the tool and all of its friends</div><p>More text of the article.</p>",
       "Run <code>make<p>More text of the article.</p></code>"},
      {"a code closed with its pre",
       "<pre><code>a = 1<span class=hljs-comment># c</span></pre><p>Text after the listing, <span class=comment>in a span</span>.</p>",
       "<pre><code>a = 1<span># c</span></code></pre><p><code>Text after the listing, .</code></p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_main_content(article(c.tail), page_url()), kLead + c.out) << c.what;
}

// A listing closed by its own tag holds what its author put there, and one left open with
// nothing of the page after it is all its own: both keep their marks, lines and blanks.
TEST(Listing, AListingsOwnContentKeepsItsExemptions) {
  const Shape cases[] = {
      {"left open at the end", "<pre>$ make install\n<span class=hljs-comment># then</span>\n\nrun<br><br>more",
       "<pre>$ make install\n<span># then</span>\n\nrun<br><br>more</pre>"},
      {"lines in divs, left open at the end", "<pre><div class=line>int a;</div><div class=line></div><div class=line>}</div>",
       "<pre><div>int a;</div><div></div><div>}</div></pre>"},
      {"lines in divs, closed", "<pre><div class=line>int a;</div><div class=line></div></pre><p>After.</p>",
       "<pre><div>int a;</div><div></div></pre><p>After.</p>"},
      {"a closed pre holding paragraphs", "<pre>$ make<p> </p><div class=comment>x</div>\n</pre>",
       "<pre>$ make<p> </p><div>x</div>\n</pre>"},
      {"a where clause after the text", "<pre class=rust><code>pub fn f&lt;T&gt;(x: T)<div class=where>where T: <a href=../clone.html>Clone</a></div>",
       "<pre><code>pub fn f&lt;T&gt;(x: T)<div>where T: <a href=\"https://example.com/clone.html\">Clone</a></div></code></pre>"},
      {"listings in list items", "<ul><li><pre>$ ls</li><li><pre><code>$ make <span class=comment># all</span></code></pre></li></ul>",
       "<ul><li><pre>$ ls</pre></li><li><pre><code>$ make <span># all</span></code></pre></li></ul>"},
      {"a code reopened in a closed pre", "<p>Use <code>make</p><pre>$ make <span class=hljs-comment># build</span></pre>",
       "<p>Use <code>make</code></p><pre><code>$ make <span># build</span></code></pre>"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_main_content(article(c.tail), page_url()), kLead + c.out) << c.what;
}

// Where the page's content begins in a listing left open: at the first element no listing
// holds, or at the outermost block of lines or inline element around it that holds nothing of
// the listing's before it; the listing's own content ends with the node before, comments aside.
TEST(Listing, TheEndOfAListingsOwnContent) {
  struct {
    const char* page;
    const char* last_own;  // its outer HTML; empty for none
  } cases[] = {
      {"<pre>a<!--c--><p>b</p>", "a"},
      {"<pre><p>b</p>", ""},
      {"<pre> <p>b</p>", ""},
      {"<pre>a<span class=x>b<p>c</p>", "b"},
      {"<pre>a<span class=x><img src=i.png>", "a"},
      {"<pre><div>a</div><div>b<p>c</p>", "<div>a</div>"},
      {"<pre><div>a<p>c</p>", ""},
      {"<pre><code>x</code><table><tr><td>1</td></tr></table>", "<code>x</code>"},
  };
  for (const auto& c : cases) {
    cv::html::Document d = cv::html::Document::parse(c.page);
    Node* pre = d.body()->child(0);
    ASSERT_TRUE(pre->left_open()) << c.page;
    ListingEnd end = listing_end(*pre);
    EXPECT_TRUE(end.page_follows) << c.page;
    EXPECT_EQ(end.last_own ? cv::html::outer_html(*end.last_own) : "", c.last_own) << c.page;
  }
  // Nothing of the page in it: all its own, however it was left.
  for (const char* page : {"<pre>a<span>b</span><br>c", "<pre><table><tr><td>1</td><td><div>x</div></td></tr></table>"}) {
    cv::html::Document d = cv::html::Document::parse(page);
    EXPECT_FALSE(listing_end(*d.body()->child(0)).page_follows) << page;
  }
}

// The cleaning of a part of a listing knows from the part's ancestors where it stands: in the
// page's content after a listing left open it is cleaned as anywhere else, in a listing's own
// content it keeps what the code's marks need.
TEST(Listing, APartOfAListingIsCleanedAsItStands) {
  struct {
    const char* page;
    int top;  // the child of the pre that is cleaned
    const char* out;
  } cases[] = {
      {"<pre>$ make<p>x</p><div><ul><li><a href=//h/1>Tweet</a></li></ul> <p>Some text of the page.</p></div>", 2,
       "<p>Some text of the page.</p>"},
      {"<pre>$ make<p>x</p><div><ul><li><a href=//h/1>Tweet</a></li></ul> <p>Some text of the page.</p></div></pre>", 2,
       "<ul><li><a href=\"//h/1\">Tweet</a></li></ul> <p>Some text of the page.</p>"},
      {"<pre>$ make<span>a <a id=x>b</a><p>c</p> <a>d</a></span>", 1, "a <a>b</a><p>c</p>"},
  };
  for (const auto& c : cases) {
    cv::html::Document d = cv::html::Document::parse(c.page);
    Node* top = d.body()->child(0)->child(static_cast<std::size_t>(c.top));
    CandidateTable none;
    clean_candidate(*top, page_url(), none);
    EXPECT_EQ(cv::html::inner_html(*top), c.out) << c.page;
  }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/markdown.hpp"
#include "formats/text_replace.hpp"
#include "support/nested_html.hpp"
#include "support/seconds_to_run.hpp"
#include "support/temp_dir.hpp"

using cv::markdown::html_to_markdown;

namespace {

// Renders each Markdown with a CommonMark reader (markdown-it, from the page's packages) and
// expects the same document back: text stays text, structure stays structure.
void expect_reads_back(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  cv::testing::TempDir dir;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [html, markdown] : pairs) list.push_back({{"html", html}, {"markdown", markdown}});
  std::ofstream(dir / "pairs.json") << list.dump();
  const std::string script = std::string(CORVELLA_FIXTURES) + "/../formats/commonmark_reads_back.mjs";
  const std::string command = "node '" + script + "' '" + (dir / "pairs.json").string() + "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
}

struct Conversion {
  const char* html;
  const char* want;
};

// Expects each conversion, and gives back what was written for each, to be read back.
std::vector<std::pair<std::string, std::string>> expect_conversions(std::initializer_list<Conversion> cases) {
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    written.emplace_back(c.html, html_to_markdown(c.html));
    EXPECT_EQ(written.back().second, c.want);
  }
  return written;
}

}  // namespace

TEST(Markdown, ImagesKeepTheirSourceExactly) {
  struct Case {
    const char* html;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {R"(<img src="{{asset:ab_c*1.png}}">)", "![]({{asset:ab_c*1.png}})"},
      {R"(<img alt="A cat" src="{{img:https://x/a b.png?x=1&amp;y=2}}" title="T">)",
       R"(![A cat](<{{img:https://x/a b.png?x=1&y=2}}> "T"))"},
      // What would end the image early or make it another is escaped or put in angle brackets.
      {R"(<img alt="Map [2020]" src="{{img:https://x/Harbour_(dawn).png}}" title="The (big) &quot;one&quot;">)",
       R"(![Map [2020]](<{{img:https://x/Harbour_(dawn).png}}> "The (big) \"one\""))"},
      {R"(<img alt="a ] b [c" src="s">)", R"(![a \] b \[c](s))"},
      // A line break in an attribute would end the image's paragraph; a `|` in a raw tag, its cell.
      {"<img alt=\"a\n\nb\" src=\"s\" title=\"t\r\nu\">", R"(![a  b](s "t u"))"},
      {"<p>x <img width=\"2\" alt=\"a\n\nb\" src=\"s\"></p>", R"(x <img width="2" alt="a&#10;&#10;b" src="s" />)"},
      {R"(<table><tr><th>i</th></tr><tr><td><img width="2" src="/a|b.png" alt="x|y"></td></tr></table>)",
       "| i |\n| --- |\n| <img width=\"2\" src=\"/a%7Cb.png\" alt=\"x&#124;y\" /> |"},
      {R"(<img alt="a\" src="https://x/<b>.png">)", R"(![a\\](<https://x/\<b\>.png>))"},
      {R"(<table><tr><th>i</th></tr><tr><td><img src="/a|b.png" alt="x|y"></td></tr></table>)",
       "| i |\n| --- |\n| ![x\\|y](/a\\|b.png) |"},
      {R"(<p>x <img width="20" data-src="d" src="https://x/?a=1&amp;b=2" alt="a"> y</p>)",
       R"(x <img width="20" data-src="d" src="https://x/?a=1&b=2" alt="a" /> y)"},
      {R"(<IMG SRC="s" ALIGN="left">)", R"(<img src="s" align="left" />)"},
      {R"(<a href="https://h/"><img src="s" alt="a"></a>)", "[![a](s)](https://h/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_markdown(c.html), c.want);
  }
}

// The note's image step finds the images as a note app reads them: every source the converter
// writes is read back whole, and so is what a reader reads in hand-written forms.
TEST(Markdown, ImagesAreReadBackAsTheirSources) {
  for (const char* src : {"{{asset:ab_c*1.png}}", "{{img:https://x/a b.png?x=1&y=2}}", "{{img:https://x/Harbour_(dawn).png}}",
                          "{{img:https://x/a)b.png}}", "https://x/<b>\\.png", "/a|b.png", ""}) {
    for (const char* alt : {"", "Map [2020]", "a ] b [c", "c:\\"}) {
      const std::string html = "<p>x <img src=\"" + std::string(src) + "\" alt=\"" + alt +
                               "\" title=\"The (big) one\"> y</p><table><tr><th>h</th></tr><tr><td><img src=\"" + src +
                               "\"></td></tr></table>";
      SCOPED_TRACE(html);
      const std::string md = html_to_markdown(html);
      const auto images = cv::markdown::markdown_images(md);
      ASSERT_EQ(images.size(), 2u) << md;
      for (const auto& img : images) EXPECT_EQ(img.destination, src) << md;
      EXPECT_EQ(md.substr(images[0].begin, 2), "![");
    }
  }
  struct Case {
    const char* markdown;
    std::vector<std::string> destinations;
  };
  const Case cases[] = {
      {"[![a](s)](https://h/)", {"s"}},
      {"![a](u(1).png) and ![b](<v w>)", {"u(1).png", "v w"}},
      {"![a](u 't') ![b](v (t)) ![c](w\n\"t\")", {"u", "v", "w"}},
      {"![a [b] \\] c](u\\)x)", {"u)x"}},
      {"\\![a](u) ![a](u ![b](v)", {"v"}},
      {"![a](<u>x) ![a](<u\nv>) ![a](u \"t)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    std::vector<std::string> got;
    for (const auto& img : cv::markdown::markdown_images(c.markdown)) got.push_back(img.destination);
    EXPECT_EQ(got, c.destinations);
  }
}

// A link's or an image's address reads back from the note byte for byte, in a paragraph and in a
// table cell, as CommonMark reads it and as the note's image step does: each character that would
// end the destination, or make it another address, is guarded.
TEST(Markdown, AddressesAreReadBackByteForByte) {
  struct Case {
    const char* address;
    const char* written;  // in a paragraph
  };
  const Case cases[] = {
      {"https://img.example/unsafe/640x0/filters:format(webp)/a.jpg",
       "<https://img.example/unsafe/640x0/filters:format(webp)/a.jpg>"},
      {"https://x/a(b.png", "<https://x/a(b.png>"},
      {"https://x/a)b.png", "<https://x/a)b.png>"},
      {"https://x/a b.png", "<https://x/a b.png>"},
      {"https://x/a\tb.png", "<https://x/a\tb.png>"},
      {"https://x/<b>.png", R"(<https://x/\<b\>.png>)"},
      {"https://x/a|b.png", "https://x/a|b.png"},
      {R"(https://x/a\_b\.png)", R"(https://x/a\\_b\\.png)"},
      {R"(https://x/a\b\)", R"(https://x/a\b\\)"},
      {R"(https://x/a b\c)", R"(<https://x/a b\\c>)"},
      {"https://x/a%28b%29.png", "https://x/a%28b%29.png"},
      {"https://x/?a=1&amp;b=2&#40;", R"(https://x/?a=1\&amp;b=2\&#40;)"},
      {"https://x/?a=1&b=2", "https://x/?a=1&b=2"},
  };
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& c : cases) {
    std::string attribute = c.address;
    cv::text::replace_all(attribute, "&", "&amp;");
    const std::string tag = "<a href=\"" + attribute + "\">l</a> <img src=\"" + attribute + "\" alt=\"i\">";
    const std::string html = "<p>" + tag + "</p><table><tr><th>h</th></tr><tr><td>" + tag + "</td></tr></table>";
    SCOPED_TRACE(html);
    const std::string md = html_to_markdown(html);
    EXPECT_TRUE(md.starts_with("[l](" + std::string(c.written) + ") ![i](" + c.written + ")")) << md;
    std::vector<std::string> read;
    for (const auto& img : cv::markdown::markdown_images(md)) read.push_back(img.destination);
    EXPECT_EQ(read, std::vector<std::string>(2, c.address)) << md;
    written.emplace_back(html, md);
  }
  // No form of a destination holds a line break.
  const std::string md = html_to_markdown("<p><img src=\"https://x/a\nb(1).png\"></p>");
  EXPECT_EQ(md, "![](<https://x/ab(1).png>)");
  expect_reads_back(written);
}

TEST(Markdown, CommonElements) {
  EXPECT_EQ(html_to_markdown("<h2>Title</h2><p>One <b>bold</b> and <em> em </em>text.</p><p>Two<br>lines</p>"),
            "## Title\n\nOne **bold** and *em* text.\n\nTwo  \nlines");
  EXPECT_EQ(html_to_markdown("<ul><li>a</li><li>b<ol><li>c</li></ol></li></ul><p>after</p>"),
            "- a\n- b\n  1. c\n\nafter");
  EXPECT_EQ(html_to_markdown("<ol start='3'><li><p>para</p><p>two</p></li><li></li><li>b</li></ol>"),
            "3. para\n\n   two\n\n4.\n5. b");
  EXPECT_EQ(html_to_markdown("<blockquote><p>q1</p><p>q2</p></blockquote>"), "> q1\n>\n> q2");
  EXPECT_EQ(html_to_markdown("<pre><code>int a;\n  b();\n</code></pre><p>x <code>y</code></p>"),
            "```\nint a;\n  b();\n```\n\nx `y`");
  EXPECT_EQ(html_to_markdown("<table><tr><th>h1</th><th>h2</th></tr><tr><td>a</td><td>b</td></tr></table>"),
            "| h1 | h2 |\n| --- | --- |\n| a | b |");
  EXPECT_EQ(html_to_markdown("<p>a_b *c* [d]</p><script>x()</script><hr><a href=''>plain</a> <a href='u' title='t'>l</a>"),
            "a\\_b \\*c\\* \\[d\\]\n\n---\n\nplain [l](u \"t\")");
  EXPECT_EQ(html_to_markdown("<b></b><p>  \xE4\xB8\xAD\xE6\x96\x87  </p>"), "\xE4\xB8\xAD\xE6\x96\x87");
}

// Text that would read as structure is escaped, and only where it would: block markers at the
// start of a line, markup-like `<` and `&`, `|` inside a cell.
TEST(Markdown, TextStaysText) {
  struct Case {
    const char* html;
    const char* want;
  };
  const Case cases[] = {
      {"<p>1986. A great year</p>", R"(1986\. A great year)"},
      {"<p>7) seven</p>", R"(7\) seven)"},
      {"<p># not a heading</p>", R"(\# not a heading)"},
      {"<p>- a</p><p>+ b</p><p>&gt; c</p>", "\\- a\n\n\\+ b\n\n\\> c"},
      {"<p>---</p><p>a<br>===</p><p>~~~ x</p>", "\\---\n\na  \n\\===\n\n\\~~\\~ x"},
      {"<ul><li># x</li></ul>", R"(- \# x)"},
      {"<p>x # y - z 2. #tag 3.5 -x</p>", "x # y - z 2. #tag 3.5 -x"},
      {"<p>&lt;div&gt; and &lt;/p&gt; &lt;!-- c</p>", R"(\<div> and \</p> \<!-- c)"},
      {"<p>a &lt; b &amp; c &amp;amp; &amp;#38; &amp;x</p>", R"(a < b & c \&amp; \&#38; &x)"},
      {"<table><tr><th>a|b</th></tr><tr><td>c</td></tr></table><p>d|e</p>",
       "| a\\|b |\n| --- |\n| c |\n\nd|e"},
  };
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_markdown(c.html), c.want);
    written.emplace_back(c.html, html_to_markdown(c.html));
  }
  expect_reads_back(written);
}

TEST(Markdown, LinksCodeLanguageAndQuotes) {
  struct Case {
    const char* html;
    const char* want;
  };
  const Case cases[] = {
      {"<p><a href='https://x/a b'>l</a></p>", "[l](<https://x/a b>)"},
      {"<p><a href='https://x/(a)'>l</a></p>", "[l](<https://x/(a)>)"},
      {"<p><a href='https://x/a?b=1'>l</a></p>", "[l](https://x/a?b=1)"},
      {"<pre><code class='hl language-cpp'>int a;</code></pre>", "```cpp\nint a;\n```"},
      {"<pre class='language-py'>x</pre>", "```py\nx\n```"},
      {"<pre><code class='nolanguage-x'>x</code></pre>", "```\nx\n```"},
      {"<p>a</p><blockquote><p>q</p></blockquote><p>b</p>", "a\n\n> q\n\nb"},
  };
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_markdown(c.html), c.want);
    written.emplace_back(c.html, html_to_markdown(c.html));
  }
  expect_reads_back(written);
}

// A code block's fence is one backtick longer than the longest run inside it, found in one
// pass: searching the code again for each backtick the fence grew by took seconds for this
// page of 64 KB, and a quarter of an hour for 8 MB.
TEST(Markdown, CodeFenceIsLongerThanEveryRunInside) {
  struct Case {
    const char* html;
    const char* want;
  };
  const Case cases[] = {
      {"<pre>a `` b</pre>", "```\na `` b\n```"},
      {"<pre>a ``` b ` c</pre>", "````\na ``` b ` c\n````"},
      {"<pre>``````</pre>", "```````\n``````\n```````"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_markdown(c.html), c.want);
  }

  // Backticks one by one, each searched past, then one long run.
  std::string code;
  while (code.size() < (32u << 10)) code += "`a";
  const std::size_t longest = 32u << 10;
  code += std::string(longest, '`');
  const std::string html = "<pre>" + code + "</pre>";
  std::string md;
  // A millisecond or so on an idle machine; on a busy one or in the sanitized build, a few
  // times the parse of the same page, measured beside it. A sample of one run is so short that
  // a single preemption would stretch it past the bound: each sample repeats its run for some
  // 50 ms. A run that takes seconds stops the repeats, as it has shown enough.
  const auto parse = [&] { (void)cv::html::Document::parse(html); };
  const int runs = static_cast<int>(std::clamp(0.05 / cv::testing::seconds_to_run(parse), 1.0, 1000.0));
  const auto repeated = [runs](const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs && std::chrono::steady_clock::now() - start < std::chrono::seconds(2); ++i) run();
  };
  constexpr double kBound = 4;
  const double ratio = cv::testing::times_as_long([&] { repeated([&] { md = html_to_markdown(html); }); },
                                                  [&] { repeated(parse); }, kBound);
  std::printf("  %.2f times the parse, %d runs a sample\n", ratio, runs);
  const std::string fence(longest + 1, '`');
  EXPECT_TRUE(md.starts_with(fence + "\n") && md.ends_with("\n" + fence)) << md.substr(0, 100);
  EXPECT_LT(ratio, kBound);
}

// Quotes and list items repeat their marker or indentation on every line they hold; past the
// depth readers follow they are flattened, so a note stays within a small multiple of its page
// however deep the page nests.
TEST(Markdown, DeepQuotesAndListsAreFlattened) {
  const auto& nested = cv::testing::nested_html;
  // Eight levels are kept; a ninth and deeper join the eighth.
  EXPECT_EQ(html_to_markdown(nested("<blockquote>", "</blockquote>", 8, "<p>x</p>")), "> > > > > > > > x");
  EXPECT_EQ(html_to_markdown(nested("<blockquote>", "</blockquote>", 12, "<p>x</p><p>y</p>")),
            "> > > > > > > > x\n> > > > > > > >\n> > > > > > > > y");
  std::string items;
  for (int i = 0; i < 10; ++i) items += "<ul><li>t" + std::to_string(i);
  for (int i = 0; i < 10; ++i) items += "</li></ul>";
  EXPECT_EQ(html_to_markdown(items),
            "- t0\n  - t1\n    - t2\n      - t3\n        - t4\n          - t5\n            - t6\n              - t7\n"
            "                - t8\n                - t9");
  EXPECT_EQ(html_to_markdown("<ol><li>a<blockquote><ul><li>b<pre>c\nd</pre></li></ul></blockquote></li></ol>"),
            "1. a\n\n   > - b\n   >\n   >   ```\n   >   c\n   >   d\n   >   ```");

  std::string lines;
  while (lines.size() < (64u << 10)) lines += "a\n";
  const struct {
    const char* what;
    std::string html;
  } pages[] = {
      {"quotes around a block of short lines", nested("<blockquote>", "</blockquote>", 1990, "<pre>" + lines + "</pre>")},
      {"list items around a block of short lines", nested("<ul><li>", "</li></ul>", 995, "<pre>" + lines + "</pre>")},
      {"quotes and items in turn around lines",
       nested("<blockquote><ol><li>", "</li></ol></blockquote>", 660, "<pre>" + lines + "</pre>")},
      {"quotes around short paragraphs",
       nested("<blockquote>", "</blockquote>", 1990, [] {
         std::string p;
         while (p.size() < (64u << 10)) p += "<p>a</p>";
         return p;
       }())},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.what);
    std::string md = html_to_markdown(page.html);
    EXPECT_NE(md.find("a\n"), std::string::npos);
    // A line costs at most the eight kept levels' prefix: about nine times a line of one
    // letter, against two thousand before.
    EXPECT_LT(md.size(), 10 * page.html.size());
  }
}

// Ordinary text that a CommonMark reader would read otherwise is written with its own means:
// raw inline HTML where emphasis delimiters could not open or close, a character reference for
// an exclamation mark before a link (else an image), escapes in titles, headings and cells, and
// code spans whose backtick string no run inside matches. What already read right stays as it was.
TEST(Markdown, OrdinaryTextReadsBackAsItsHtml) {
  expect_reads_back(expect_conversions({
      {"<p>Wow!<a href='/page'>l</a> !<a href='/z'><img src='s'></a></p>", "Wow&#33;[l](/page) &#33;[![](s)](/z)"},
      {"<p><b>Wow!</b><a href='/x'>y</a></p>", "**Wow!**[y](/x)"},
      {"<p><b>Note:</b>Text</p>", "<strong>Note:</strong>Text"},
      {"<p><b>Note:</b> Text</p>", "**Note:** Text"},
      {"<p>say<b>\"x\"</b>here</p>", "say<strong>\"x\"</strong>here"},
      {"<p>a<i>(b)</i>c d<i>e</i>f</p>", "a<em>(b)</em>c d*e*f"},
      {"<p><s>gone:</s>now</p>", "<s>gone:</s>now"},
      {"<p>\xE4\xB8\xAD<b>\xE3\x80\x8C" "x\xE3\x80\x8D</b>\xE3\x81\xA7 <em>Stra\xC3\x9F" "e</em>\xE2\x80\x94</p>",
       "\xE4\xB8\xAD<strong>\xE3\x80\x8C" "x\xE3\x80\x8D</strong>\xE3\x81\xA7 *Stra\xC3\x9F" "e*\xE2\x80\x94"},
      {"<p><b>x</b><b>y</b> <i>a</i><b>b</b></p>", "<strong>x</strong>**y** <em>a</em>**b**"},
      {"<p>y <b>a<i>b</i></b>c</p>", "y **a*b***c"},
      // A `~~` run beside `**` is punctuation to it, not part of its run.
      {"<p>a<b><s>x</s></b> y 1<s>2<b>3</b></s><b>5</b></p>", "a<strong>~~x~~</strong> y 1~~2**3**~~**5**"},
      {"<p><b>x<br></b>y</p>", "<strong>x  \n</strong>y"},
      // A line break on a line of its own inside emphasis or a link is a backslash: two blanks
      // made the line blank, two paragraphs, and the delimiters showed as typed.
      {"<p><strong>Title<br><br>body text</strong> rest</p>", "**Title  \n\\\nbody text** rest"},
      {"<ul><li><em>a<br> <br>b</em></li></ul><blockquote><p><s>c<br><br><br>d</s></p></blockquote>",
       "- *a  \n  \\\n  b*\n\n> ~~c  \n> \\\n> \\\n> d~~"},
      {"<p>see <a href='http://x/'>first<br><br>second</a> <b>one<br><br></b> after</p>",
       "see [first  \n\\\nsecond](http://x/) <strong>one  \n\\\n</strong> after"},
      {"<p><code>a``b</code> <code>`</code> <code>a```b`</code> <code>x</code></p>",
       "``` a``b ``` `` ` `` ```` a```b` ```` `x`"},
      {"<h2>C #</h2><h3>#</h3><h4>C#</h4><h5>a ## b</h5>", "## C \\#\n\n### \\#\n\n#### C#\n\n##### a ## b"},
      {"<p><a href='/t' title='say \"hi\"'>t</a> <a href='/b' title='a\\b \\* c\\'>b</a></p>",
       "[t](/t \"say \\\"hi\\\"\") [b](/b \"a\\b \\\\* c\\\\\")"},
      {"<table><tr><th>h</th></tr><tr><td><a href='/x|y' title='t|u'>x|y</a> <code>a|b</code></td></tr></table>",
       "| h |\n| --- |\n| [x\\|y](/x\\|y \"t\\|u\") `a\\|b` |"},
      {"<p><a href='/x|y'>l</a> <code>a|b</code></p>", "[l](/x|y) `a|b`"},
      {"<p>a~~b~~c ~ d~~~</p>", "a~\\~b~\\~c ~ d~\\~~"},
  }));
  // Read the same, though not as the same elements: a link without a target is its text, and
  // nested delimiters in one run open in the reader's order.
  EXPECT_EQ(html_to_markdown("<p>a!<a href=''>plain</a> <b><i>x</i></b> y</p>"), "a!plain ***x*** y");
  // A heading is one line: a line break there is a space (on a line of its own, the rest left the
  // heading, and with it the link or emphasis). An empty line of plain text stays a paragraph
  // break, and so does one where a link without a target ends its paragraph.
  expect_conversions({
      {"<h3><a href='http://x/'>Part one<br>the start</a></h3><h4><b>a<br><br>b</b></h4>",
       "### [Part one the start](http://x/)\n\n#### **a b**"},
      {"<p>a<br><br>b</p><p><a>c<br><br></a></p><p>d</p>", "a  \n  \nb\n\nc  \n  \n\n\nd"},
  });
}

// A blank or a line break at the edge of emphasis, a link or inline code stands outside its
// delimiters, where a reader keeps it: inside, the blank went with the delimiter and the words
// beside ran together, and a line break or a block at the start left the opening tag of raw
// HTML alone on its line, a block of HTML that showed the Markdown after it as typed. The blank
// stays one; an element that holds nothing writes nothing.
TEST(Markdown, BlanksAtTheEdgesOfInlineContentStandOutside) {
  expect_reads_back(expect_conversions({
      {"<p>the journal<em> Nature</em> and<a href='/m'> more</a>, a<code> x </code>b</p>",
       "the journal *Nature* and [more](/m), a `x` b"},
      {"<p>so<STRONG> upper</STRONG> so<DEL> gone</DEL> so<I> y</I>, <i>after </i>word and <a href='/t'>this </a>.</p>",
       "so **upper** so ~~gone~~ so *y*, *after* word and [this](/t) ."},
      {"<ul><li><em> x</em> y</li></ul><h3>Heading<em> edge</em></h3>", "- *x* y\n\n### Heading *edge*"},
      {"<blockquote><p>quote<b> edge</b></p></blockquote>", "> quote **edge**"},
      {"<table><tr><th>h</th></tr><tr><td>cell<i> edge</i></td></tr></table>", "| h |\n| --- |\n| cell *edge* |"},
      {"<p>\xE4\xB8\xAD<b>\xE7\xB2\x97</b>\xE4\xB8\xAD and <b>x<br></b>y</p>",
       "\xE4\xB8\xAD**\xE7\xB2\x97**\xE4\xB8\xAD and <strong>x  \n</strong>y"},
  }));
  // Read the same, though not as the same elements: the empty ones are gone, nested delimiters
  // open in the reader's order, and line breaks and blocks stand before the emphasis.
  expect_conversions({
      {"<p>means<em> </em>predictable, a<b></b> b, so<b><i> both</i></b></p>", "means predictable, a b, so ***both***"},
      {"<p><b><br>text with <a href='/l'>a link</a></b></p>", "  \n**text with [a link](/l)**"},
      {"<p>a<a href='/l'><br>b</a> c<b> <br> d</b></p>", "a  \n[b](/l) c  \n**d**"},
      {"<ul><li><b><ul><li>x <a href='/l'>l</a></li></ul></b></li></ul>", "- - **x [l](/l)**"},
  });
}

// A delimiter character in text beside a delimiter is escaped: it would lengthen the run, and
// three `~` at the start of a line open a code fence that takes the rest of the note.
TEST(Markdown, DelimiterCharactersBesideDelimitersStayText) {
  expect_reads_back(expect_conversions({
      {"<p><s>~100</s> now 80</p>", "~~\\~100~~ now 80"},
      {"<p>a ~<s>x</s> <s>y~</s>~z <del>~</del> a~~<s>b</s></p>", "a \\~~~x~~ ~~y\\~~~\\~z ~~\\~~~ a~\\~~~b~~"},
      {"<p>a<b>*x*</b> <i>_y_</i> <code>`</code>` <a href='/q'>[x]</a>] \\<s>a</s></p>",
       "a<strong>\\*x\\*</strong> *\\_y\\_* `` ` ``\\` [\\[x\\]](/q)\\] \\\\~~a~~"},
  }));
  // A strikethrough inside another is written as the outer one alone: side by side their
  // delimiters made one run of four, a code fence at the start of a line.
  expect_conversions({{"<p><s>a <del>b</del></s> <s><s>c</s></s></p><s><del>~d</del></s>", "~~a b~~ ~~c~~\n\n~~\\~d~~"}});
}

// Blocks inside emphasis stay blocks as a reader reads them: a closing marker right after a
// code block goes on a line of its own (on the fence's line the fence no longer closed, and the
// code block took the rest of the note), and a quote that holds nothing holds no break.
TEST(Markdown, BlocksInsideEmphasisStayBlocks) {
  expect_conversions({
      {"<b>x<pre>c</pre></b><p>y <a href='/l'>l</a></p>", "<strong>x\n\n```\nc\n```\n</strong>\n\ny [l](/l)"},
      {"<blockquote><i>x<pre>c</pre></i></blockquote><p>y</p>", "> <em>x\n>\n> ```\n> c\n> ```\n> </em>\n\ny"},
      {"a<blockquote><s></s></blockquote><pre>x</pre>", "a\n\n>\n\n```\nx\n```"},
      {"<b><pre>code</pre></b><pre>a<b> x</b> <code> y </code></pre>", "```\ncode\n```\n\n```\na x  y \n```"},
      {"<p>a</p><b><p>x <a href='/l'>l</a></p></b>", "a\n\n**x [l](/l)**"},
  });
}

// A code listing laid out as a table (a highlighter's line numbers in a cell beside the code)
// cannot stay a table: a fence does not stand in a table row. Such a table is written as its
// blocks, and the line numbers, as many as the lines of the code beside them, are left out.
TEST(Markdown, CodeListingsInTablesBecomeCodeBlocks) {
  expect_conversions({
      {"<table class='highlighttable'><tr><td class='linenos'><div><pre>1\n2</pre></div></td>"
       "<td class='code'><div class='highlight'><pre><span>int</span> a;\nb();</pre></div></td></tr></table><p>after</p>",
       "```\nint a;\nb();\n```\n\nafter"},
      {"<table class='lntable'><tr><td><pre><code><span>7\n</span><span>8\n</span></code></pre></td>"
       "<td><pre><code class='language-go'>x\ny\n</code></pre></td></tr></table>",
       "```go\nx\ny\n```"},
      {"<table><tr><td><pre>1</pre></td><td><pre>a</pre></td></tr><tr><td><pre>2</pre></td><td><pre>b</pre></td></tr></table>",
       "```\na\n```\n\n```\nb\n```"},
      // Numbers that are not the code's line numbers stay.
      {"<table><tr><th>Before</th><th>After</th></tr><tr><td><pre>a\nb</pre></td><td>2</td></tr></table>",
       "Before\n\nAfter\n\n```\na\nb\n```\n\n2"},
      {"<table><tr><td>1 2</td><td><pre>a</pre></td></tr></table>", "1 2\n\n```\na\n```"},
      // A table around a listing is written as blocks too; a table beside it stays a table.
      {"<table><tr><td>x<table><tr><td><pre>c</pre></td></tr></table></td></tr></table><table><tr><td>t</td></tr></table>",
       "x\n\n```\nc\n```\n\n| t |\n| --- |"},
  });
}

// Feeds and blogs often part the lines of a code block with `<br>`: a browser shows each a line
// break, beside the line breaks the text holds, and so does the note's fenced block. At the end of
// the block one shows no more than a line break there does.
TEST(Markdown, LineBreaksInCodeBlocksAreLines) {
  expect_reads_back(expect_conversions({
      {"<pre><code>const a = 1;<br>const b = 2;</code></pre>", "```\nconst a = 1;\nconst b = 2;\n```"},
      {"<pre><code class='language-js'>const a = 1;<br>const b = 2;</code></pre>", "```js\nconst a = 1;\nconst b = 2;\n```"},
      {"<pre>a();<br/>b();<br></pre>", "```\na();\nb();\n```"},
      {"<pre><code><span class='hljs-comment'>// a<br></span>b();</code></pre>", "```\n// a\nb();\n```"},
      {"<blockquote><pre>a();<br><br><br>b();</pre></blockquote>", "> ```\n> a();\n>\n>\n> b();\n> ```"},
      {"<pre>a();<br>\nb();</pre>", "```\na();\n\nb();\n```"},
      // A highlighter's lines in blocks stand on lines of their own, as the page shows them.
      {"<pre><div>int main() {</div><div>  return 0;</div><div></div><div>}</div></pre>",
       "```\nint main() {\n  return 0;\n}\n```"},
      {"<pre><code>x<div>y</div>z</code></pre>", "```\nx\ny\nz\n```"},
  }));
  // A highlighter's line numbers count the lines the breaks part.
  expect_conversions({
      {"<table><tr><td><pre>1\n2\n3</pre></td><td><pre>a();<br>b();<br>c();</pre></td></tr></table>",
       "```\na();\nb();\nc();\n```"},
  });
}

// A reader keeps as many columns as the header row has: the header and delimiter rows are as wide
// as the widest row, and a header cell spanning columns is followed by empty ones.
TEST(Markdown, TablesAreAsWideAsTheirWidestRow) {
  expect_conversions({
      {"<table><tr><th colspan='2'>Wide</th></tr><tr><td>a</td><td>b</td></tr></table>",
       "| Wide |  |\n| --- | --- |\n| a | b |"},
      {"<table><thead><tr><th colspan='2'>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td><td>3</td></tr></tbody></table>",
       "| a |  | b |\n| --- | --- | --- |\n| 1 | 2 | 3 |"},
      {"<table><tr><th>a</th></tr><tr><td>1</td><td>2</td></tr></table>", "| a |  |\n| --- | --- |\n| 1 | 2 |"},
      {"<table><tr><th colspan='1000'>a</th></tr><tr><td>1</td></tr></table>", "| a |\n| --- |\n| 1 |"},
      {"<table><tr></tr><tr><td>1</td><td>2</td></tr></table>", "| |  |\n| --- | --- |\n| 1 | 2 |"},
  });
}

// A marker is what CommonMark reads as one: nine digits at most, never negative; the count
// stops there instead of running past the largest int.
TEST(Markdown, ListNumbersStayMarkers) {
  expect_conversions({
      {"<ol start='2147483646'><li>a</li><li>b</li><li>c</li></ol>", "999999999. a\n999999999. b\n999999999. c"},
      {"<ol start='999999998'><li>a</li><li>b</li><li>c</li></ol>", "999999998. a\n999999999. b\n999999999. c"},
      {"<ol start='-2147483648'><li>a</li><li>b</li></ol>", "0. a\n1. b"},
      {"<ol start=' +7x'><li>a</li></ol><ol start='x'><li>b</li></ol><ol start='99999999999999999999'><li>c</li></ol>",
       "7. a\n\n1. b\n\n999999999. c"},
  });
}

// The prefix a line carries is bounded in bytes as well as in levels: wide list markers are kept
// only while the prefix stays within the width of eight quote markers; an empty line of code
// carries no trailing blanks.
TEST(Markdown, LinePrefixesAreBoundedInBytes) {
  EXPECT_EQ(html_to_markdown("<ol start='123456789'><li>a<ol start='123456789'><li>b<pre>x\ny</pre></li></ol></li></ol>"),
            "123456789. a\n           123456789. b\n\n           ```\n           x\n           y\n           ```");
  EXPECT_EQ(html_to_markdown("<ul><li>a<ul><li>b<ul><li>c<ol start='10'><li>d<ol><li>e</li></ol></li></ol></li></ul></li></ul></li></ul>"),
            "- a\n  - b\n    - c\n      10. d\n          1. e");
  EXPECT_EQ(html_to_markdown("<blockquote><pre>a\n\nb</pre></blockquote><ul><li><pre>c\n\nd</pre></li></ul>"),
            "> ```\n> a\n>\n> b\n> ```\n\n- ```\n  c\n\n  d\n  ```");
}

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/markdown.hpp"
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
       R"(![A cat]({{img:https://x/a b.png?x=1&y=2}} "T"))"},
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
      {"<p>---</p><p>a<br>===</p><p>~~~ x</p>", "\\---\n\na  \n\\===\n\n\\~~~ x"},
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
  double convert = cv::testing::seconds_to_run([&] { md = html_to_markdown(html); });
  double parse = cv::testing::seconds_to_run([&] { (void)cv::html::Document::parse(html); });
  const std::string fence(longest + 1, '`');
  EXPECT_TRUE(md.starts_with(fence + "\n") && md.ends_with("\n" + fence)) << md.substr(0, 100);
  // A millisecond or so on an idle machine; on a busy one or in the sanitized build, a few
  // times the parse of the same page.
  EXPECT_TRUE(convert < 0.2 || convert < 4 * parse) << convert << " s, the parse " << parse << " s";
}

// Quotes and list items repeat their marker or indentation on every line they hold; past the
// depth readers follow they are flattened, so a note stays within a small multiple of its page
// however deep the page nests.
TEST(Markdown, DeepQuotesAndListsAreFlattened) {
  auto nested = [](const std::string& open, const std::string& close, int depth, const std::string& inner) {
    std::string html;
    for (int i = 0; i < depth; ++i) html += open;
    html += inner;
    for (int i = 0; i < depth; ++i) html += close;
    return html;
  };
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

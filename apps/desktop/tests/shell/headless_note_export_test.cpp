// Notes exported by the real program (corvella-headless) and read back as a Markdown reader reads
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/db.hpp"
#include "cv_id/cv_id.hpp"
#include "extract/extractor.hpp"
#include "feeds/rss.hpp"
#include "formats/url.hpp"
#include "notes/obsidian.hpp"
#include "support/headless_process.hpp"
#include "support/nested_html.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Shapes of ordinary pages that a reader once read otherwise than their HTML, and text of
// every character Markdown gives a meaning to.
const char* const kSpecialPage = R"(<h2>Specials: C #</h2>
<h3>#</h3>
<p>Wow!<a href="/page">a link</a> and <b>Note:</b>Text, say<b>"x"</b>here, <i>(aside)</i>word, <b>x</b><b>y</b>,
<i>a</i><b>b</b>, <b><i>both</i></b> and <b>a<i>b</i></b>c.</p>
<p>中文<b>「強調」</b>です, <em>Straße</em>— «<b>quoted</b>», <s>gone:</s>now, <b>x<br></b>y.</p>
<p>Code <code>a``b</code>, <code>`x`</code>, <code>``</code> and <code>a```b`</code>.</p>
<p><a href="/t" title='say "hi"'>titled</a> <a href="/b" title="back\slash \* end\">b</a></p>
<table><tr><th colspan="2">Wide</th></tr><tr><td>a</td><td>b</td></tr></table>
<table><tr><th>h</th></tr><tr><td><a href="/x|y" title="t|u">x|y</a> <code>a|b</code></td><td>more</td></tr></table>
<table class="highlighttable"><tr><td class="linenos"><div class="linenodiv"><pre>1
2
3</pre></div></td><td class="code"><div class="highlight"><pre><span>int</span> main() {
  return 0;
}</pre></div></td></tr></table>
<figure><em><img src="/f.png" alt="figure"><figcaption>Caption</figcaption></em></figure>
<p>Characters: * _ ` [ ] &lt; &gt; &amp; \ | ! # ~ + - = { } " ' &lt;div&gt; &amp;amp; 1986. ~~~ a~~b~~c **x** {{content}}</p>
<ol start="-2147483648"><li>negative</li></ol>
<ol start="2147483647"><li>a</li><li>b</li></ol>
<table><tr><th>image</th></tr><tr><td><img src="/a|b.png" alt="piped"></td></tr></table>
<p>Edges: the journal<em> Nature</em>, and<a href="/more"> more</a>, a<code> x </code>b, means<em> </em>predictable,
so<b><i> both</i></b>, so<STRONG> upper</STRONG>, so<del> gone</del>, <i>after </i>word, <b>ends<br></b>there.</p>
<p><b><br>text with <a href="/in">a link</a></b></p>
<p><strong>Title<br><br>body</strong>, <a href="/lines">first<br> <br>second</a>;
<h4><a href="/part">Part one<br> the start</a></h4>
<ul><li><b><ul><li>nested <a href="/nested">list</a></li></ul></b></li></ul>
<h3>Heading<em> edge</em></h3><blockquote><p>quote<b> edge</b></p></blockquote>
<table><tr><th>cell<i> edge</i></th></tr></table>
<p><s>~100</s> now 80, ~<s>x</s> and <s>y~</s>~z.</p>
<p>More: <b>*</b>x <i>_</i>y <code>`</code>` <a href="/b">[x]</a>] 中文<b>粗体</b>中文</p>
<p><s>a <del>b</del></s> <s><s>c</s></s></p><s><del>~d</del></s>
<blockquote><i>x<pre>c</pre></i></blockquote><b>x<pre>code</pre></b><p>y <a href="/after">l</a></p>
a<blockquote><s></s></blockquote><pre>x</pre>
)";

// Exports every article of the program's database, one note each, and reads the notes back.
struct Exported {
  std::string name, html, markdown;
};

std::vector<Exported> export_all(cv::testing::HeadlessProcess& app, const std::vector<std::pair<std::int64_t, std::string>>& articles) {
  cv::obsidian::ObsidianSettings settings = cv::obsidian::ObsidianSettings::defaults();
  settings.enabled = true;
  settings.vault_path = (app.xdg.root / "vault").string();
  settings.filename_template = "note";
  settings.template_text = "{{content}}";
  settings.include_images = false;
  app.invoke("get_settings", "{}");  // as the page does first; it makes the settings table
  auto saved = app.invoke("update_obsidian_settings", nlohmann::json{{"settings", to_json(settings)}}.dump());
  EXPECT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  std::vector<Exported> notes;
  auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
  for (const auto& [id, name] : articles) {
    auto r = app.invoke("export_article_to_obsidian", nlohmann::json{{"articleId", std::to_string(id)}}.dump());
    EXPECT_TRUE(r && r->status == 200) << name << ": " << (r ? r->body : "no answer");
    if (!r || r->status != 200) continue;
    auto st = db.prepare("SELECT COALESCE(content_html, '') FROM articles WHERE id = ?1");
    st.bind(1, id);
    st.step();
    notes.push_back({name, st.get_text(0), read_file(nlohmann::json::parse(r->body)["file_path"].get<std::string>())});
  }
  return notes;
}

// Runs the differential reader over the notes: every place where the text, the links, the images
// or the code blocks of a note part from its article's, as "name what: article | note".
std::vector<std::string> read_back_differences(const std::vector<Exported>& notes) {
  cv::testing::TempDir dir;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : notes) list.push_back({{"name", n.name}, {"html", n.html}, {"markdown", n.markdown}});
  std::ofstream(dir / "pairs.json") << list.dump();
  const std::string script = std::string(CORVELLA_FIXTURES) + "/../formats/markdown_differential.mjs";
  const std::string command = "node '" + script + "' '" + (dir / "pairs.json").string() + "' > '" +
                              (dir / "out.json").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> found;
  for (const auto& d : nlohmann::json::parse(read_file(dir / "out.json")))
    found.push_back(d["name"].get<std::string>() + " " + d["what"].get<std::string>() + ": " +
                    d["html"].get<std::string>() + " | " + d["markdown"].get<std::string>());
  return found;
}

}  // namespace

// The notes of the bench pages (as stored for an article: their main content, and the whole page
// as a feed may carry it), of the feed fixtures and of a page of special characters, rendered by
// markdown-it with raw HTML and GFM tables, give the text, links, images and code blocks of the
// article's HTML, except where listed below.
TEST(HeadlessNoteExport, ReadBackAsTheirArticles) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  cv::testing::HeadlessProcess app;
  std::vector<std::pair<std::int64_t, std::string>> articles;
  {
    auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
    db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 'Pages', 'http://f/')");
    std::int64_t id = 0;
    auto add = [&](const std::string& name, const std::string& html) {
      db.execute("INSERT INTO articles (id, feed_id, title, url, content_html) VALUES (?1, 1, ?2, 'http://a/', ?3)", ++id,
                 name, html);
      articles.emplace_back(id, name);
    };
    add("special", kSpecialPage);
    const fs::path bench = fs::path(CORVELLA_FIXTURES) / "../../../../bench/pages";
    std::vector<fs::path> pages;
    for (const auto& e : fs::directory_iterator(bench)) pages.push_back(e.path());
    std::sort(pages.begin(), pages.end());
    ASSERT_FALSE(pages.empty());
    for (const auto& p : pages) {
      std::string page = read_file(p);
      add(p.filename().string(), page);
      add(p.filename().string() + " content",
          cv::extract::extract_main_content(page, *cv::url::Url::parse("https://example.com/article")));
    }
    cv_id::init_global(1);  // the articles of the feeds get their ids here
    std::int64_t feed = 1;
    for (const char* f : {"atom.xml", "rss1.xml", "rss2.xml", "podcast.xml"}) {
      ++feed;
      db.execute("INSERT INTO feeds (id, title, url) VALUES (?1, ?2, ?3)", feed, std::string(f), "http://f/" + std::string(f));
      ASSERT_TRUE(cv::rss::parse_and_store_feed(db, feed, read_file(fs::path(CORVELLA_FIXTURES) / "feeds" / f))) << f;
      auto st = db.prepare("SELECT id, title FROM articles WHERE feed_id = ?1 ORDER BY id");
      st.bind(1, feed);
      while (st.step()) articles.emplace_back(st.get_int64(0), std::string(f) + " " + st.get_text(1));
    }
  }
  const std::vector<Exported> notes = export_all(app, articles);
  ASSERT_EQ(notes.size(), articles.size());

  const std::vector<std::string> explained = {
      // A highlighter's line numbers, in a cell beside the code, are left out: the listing is
      // one code block, as the reader sees it on the page.
      "special text: a|b more 1 2 3 | a|b more",
      "special code: 1\n2\n3 | ",
  };
  EXPECT_EQ(read_back_differences(notes), explained);
}

// Nested lists and quotes around a block of short lines: each line carries the prefix of every
// level kept, so the prefix is bounded in bytes (16, eight quote markers), list numbers stay
// CommonMark markers of nine digits at most, and an empty line of code carries no trailing
// blanks. Eight lists numbered from -2147483648 gave a note 105 times the page before.
TEST(HeadlessNoteExport, LinePrefixesStayWithinTheirWidth) {
  const auto& nested = cv::testing::nested_html;
  std::string empty_lines = "<pre>x" + std::string(64u << 10, '\n') + "x</pre>";
  std::string x_lines = "<pre>";
  while (x_lines.size() < (64u << 10)) x_lines += "x\n";
  x_lines += "</pre>";
  const struct {
    const char* what;
    std::string html;
    double most;  // the note's size over the page's
  } shapes[] = {
      {"lists from -2147483648 around empty lines", nested("<ol start='-2147483648'><li>", "</li></ol>", 8, empty_lines), 2},
      {"lists of nine-digit markers around empty lines", nested("<ol start='123456789'><li>", "</li></ol>", 8, empty_lines), 2},
      {"lists from -2147483648 around lines of x", nested("<ol start='-2147483648'><li>", "</li></ol>", 8, x_lines), 9},
      {"lists of nine-digit markers around lines of x", nested("<ol start='123456789'><li>", "</li></ol>", 8, x_lines), 9},
      {"bullet lists around empty lines", nested("<ul><li>", "</li></ul>", 8, empty_lines), 2},
      {"quotes and lists around empty lines", nested("<blockquote><ol start='99'><li>", "</li></ol></blockquote>", 4, empty_lines), 16},
      {"quotes around empty lines", nested("<blockquote>", "</blockquote>", 8, empty_lines), 17},
  };
  cv::testing::HeadlessProcess app;
  std::vector<std::pair<std::int64_t, std::string>> articles;
  {
    auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
    db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 'Shapes', 'http://f/')");
    std::int64_t id = 0;
    for (const auto& s : shapes) {
      db.execute("INSERT INTO articles (id, feed_id, title, url, content_html) VALUES (?1, 1, ?2, 'http://a/', ?3)", ++id,
                 std::string(s.what), s.html);
      articles.emplace_back(id, s.what);
    }
  }
  const std::vector<Exported> notes = export_all(app, articles);
  ASSERT_EQ(notes.size(), std::size(shapes));
  for (std::size_t k = 0; k < notes.size(); ++k) {
    SCOPED_TRACE(shapes[k].what);
    const std::string& note = notes[k].markdown;
    EXPECT_EQ(std::count(note.begin(), note.end(), 'x'), std::count(notes[k].html.begin(), notes[k].html.end(), 'x'));
    std::size_t widest = 0, longest_number = 0;
    for (std::size_t at = 0; at < note.size();) {
      std::size_t end = std::min(note.find('\n', at), note.size());
      std::string_view line(note.data() + at, end - at);
      std::size_t prefix = std::min(line.find_first_not_of("> "), line.size());
      widest = std::max(widest, prefix);
      std::size_t digits = line.find_first_not_of("0123456789", prefix);
      if (digits != std::string_view::npos && digits > prefix && line.substr(digits).starts_with(". "))
        longest_number = std::max(longest_number, digits - prefix);
      at = end + 1;
    }
    EXPECT_LE(widest, 16u);
    EXPECT_LE(longest_number, 9u);
    EXPECT_LT(static_cast<double>(note.size()), shapes[k].most * static_cast<double>(notes[k].html.size()))
        << note.size() << " bytes of note for " << notes[k].html.size() << " of page";
  }
}

// corvella-extract, the real program, over saved pages.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "formats/html.hpp"
#include "support/crowded_pages.hpp"
#include "support/sanitized.hpp"
#include "support/node_heavy_pages.hpp"
#include "support/long_pages.hpp"
#include "support/seconds_to_run.hpp"
#include "support/temp_dir.hpp"
#include "support/walking_pages.hpp"

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun extract_file(const std::filesystem::path& page) {
  std::string command = std::string(CORVELLA_BINARY_DIR) + "/corvella-extract '" + page.string() + "' 2>&1";
  ToolRun r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  r.status = pclose(pipe);
  return r;
}

// One run of the program on `page`, its standard output and error to files, with the peak
// memory of that process alone. The peak is sampled from the process's status while it runs:
// what the kernel reports at its end also holds the memory of this process, which it forked
// from.
struct MeasuredRun {
  int status = -1;
  std::string out, err;
  std::uint64_t peak_kib = 0;
};

MeasuredRun extract_measured(const std::filesystem::path& page, const std::filesystem::path& dir) {
  const std::string program = std::string(CORVELLA_BINARY_DIR) + "/corvella-extract";
  const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string page_arg = page.string();
  char* argv[] = {const_cast<char*>(program.c_str()), page_arg.data(), nullptr};
  MeasuredRun r;
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return r;
  const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
  while (waitpid(pid, &r.status, WNOHANG) == 0) {
    std::ifstream in(status_file);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) r.peak_kib = std::max<std::uint64_t>(r.peak_kib, std::stoull(line.substr(6)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// That the program extracted the page, with `text` in what it wrote, or refused it, with
// `refusal` in its error.
void expect_outcome(const MeasuredRun& r, bool extracted, const std::string& text, const std::string& refusal) {
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  if (extracted) {
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err.substr(0, 400);
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out.substr(0, 400);
  } else {
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out.substr(0, 200);
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
  }
}

// What a hostile page may cost the program, as a multiple of an ordinary article of its size.
constexpr double kHostileBound = 40;

// The program's run on `html`, timed against its run on an ordinary article of the same size
// beside it (the program's start is in both): how many times as long the page took.
double run_beside_an_ordinary_page(const std::string& html, const cv::testing::TempDir& dir, MeasuredRun& run) {
  const std::filesystem::path page = dir / "page.html", ordinary = dir / "ordinary.html";
  std::ofstream(page, std::ios::binary | std::ios::trunc) << html;
  std::ofstream(ordinary, std::ios::binary | std::ios::trunc) << cv::testing::ordinary_article(html.size());
  return cv::testing::times_as_long([&] { run = extract_measured(page, dir.path()); },
                                    [&] { (void)extract_measured(ordinary, dir.path()); }, kHostileBound);
}

// The words of extracted HTML as a reader sees them: a run of white space reads as one space,
// except inside `pre`; a block or a line break starts a new line (written "|"), and no space is
// seen at either end of a line.
std::string as_read(const std::string& html) {
  static const std::vector<std::string> blocks{"blockquote", "br", "div", "h2", "li", "ol", "p", "pre", "ul"};
  std::string flow;
  auto read = [&](auto& self, const cv::html::Node& n, bool pre) -> void {
    for (std::size_t i = 0; i < n.child_count(); ++i) {
      const cv::html::Node& c = *n.child(i);
      if (c.is_text()) {
        for (char ch : c.data()) {
          const bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f';
          if (!space || pre) flow += ch;
          else if (flow.empty() || flow.back() != ' ') flow += ' ';
        }
      } else if (c.is_element()) {
        const bool block = std::find(blocks.begin(), blocks.end(), c.tag()) != blocks.end();
        if (block) flow += '|';
        self(self, c, pre || c.tag() == "pre");
        if (block) flow += '|';
      }
    }
  };
  cv::html::Document doc = cv::html::Document::parse(html);
  read(read, *doc.body(), false);
  std::string lines;
  for (std::size_t from = 0; from <= flow.size();) {
    std::size_t to = std::min(flow.find('|', from), flow.size());
    std::string line = flow.substr(from, to - from);
    line.erase(0, line.find_first_not_of(' '));
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty()) lines += (lines.empty() ? "" : "|") + line;
    from = to + 1;
  }
  return lines;
}

}  // namespace

// Pages whose start tags carry hundreds of thousands of attributes ran for minutes, and pages
// of formatting elements left open where the bytes hide them took gigabytes: the first are
// extracted, the others refused for what their parse would hold, in a few times what an ordinary
// article of their size takes and little memory.
TEST(ExtractTool, CrowdedTagsCostWhatTheirSizeDoesInLittleMemory) {
  cv::testing::TempDir dir;
  for (const auto& page : cv::testing::crowded_pages()) {
    SCOPED_TRACE(page.what);
    MeasuredRun r;
    const double ratio = run_beside_an_ordinary_page(page.html, dir, r);
    std::printf("  %s: %.2f times the ordinary page\n", page.what, ratio);
    expect_outcome(r, page.extracts, cv::testing::kCrowdedArticleText, "and cannot be parsed");
    EXPECT_LT(ratio, kHostileBound);
    if (!cv::testing::kSanitized) {
      EXPECT_LT(r.peak_kib, 600u << 10);
    }
  }
}

// A page of millions of tiny nodes near the download cap cost 1.7 GB or more to extract; its
// parse ends once it holds what a parse may. An ordinary page of the large kind, and one just
// within the limit, still extract.
TEST(ExtractTool, PagesOfMillionsOfNodesAreRefusedInLittleMemory) {
  struct Case {
    std::string what;
    std::string html;
    bool refused;
  };
  std::vector<Case> cases;
  for (auto& page : cv::testing::node_heavy_pages()) cases.push_back({page.what, std::move(page.html), true});
  cases.push_back({"a list of 60,000 links", cv::testing::long_list_page(), false});
  cases.push_back({"1.45 million empty blocks", cv::testing::page_near_the_node_limit(), false});
  cv::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path file = dir / "page.html";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.html;
    MeasuredRun r = extract_measured(file, dir.path());
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    if (c.refused) {
      EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out.substr(0, 200);
      EXPECT_NE(r.err.find("MiB to parse and cannot be parsed"), std::string::npos) << r.err;
      // The page itself, read and copied once, is 64 MiB of it.
      if (!cv::testing::kSanitized) {
        EXPECT_LT(r.peak_kib, 600u << 10);
      }
    } else {
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
      EXPECT_NE(r.out.find(cv::testing::kCrowdedArticleText), std::string::npos) << r.out.substr(0, 400);
    }
  }
}

// Long ordinary pages lost the links, code and emphasis of their article to the bound on
// formatting elements left open.
TEST(ExtractTool, LongPagesKeepTheirLinksCodeAndEmphasis) {
  cv::testing::TempDir dir;
  auto count = [](const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t k = s.find(what); k != std::string::npos; k = s.find(what, k + 1)) ++n;
    return n;
  };
  for (const auto& page : cv::testing::long_pages()) {
    SCOPED_TRACE(page.what);
    std::filesystem::path file = dir / "page.html";
    std::ofstream(file, std::ios::binary) << page.html;
    ToolRun r = extract_file(file);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out.substr(0, 400);
    EXPECT_EQ(count(r.out, "<a href=\"https://example.com/wiki/P"), page.paragraphs);
    EXPECT_EQ(count(r.out, "<code>run"), page.paragraphs);
    EXPECT_EQ(count(r.out, "<em>word"), page.paragraphs);
  }
}

// Markup that made the parser walk far for each small token took from seconds to minutes a
// megabyte, and comment threads of unclosed wrappers and long tables of one-character cells
// were refused. Each ends in a few times what an ordinary article of its size takes: the ordinary
// pages with their article, the hostile ones with it or a clear refusal.
TEST(ExtractTool, PagesThatWalkTheParserCostWhatTheirSizeDoesInLittleMemory) {
  struct Case {
    std::string what;
    std::string html;
    bool parsed;
    std::string text;  // the output holds it
  };
  std::vector<Case> cases;
  for (auto& page : cv::testing::walking_pages(1u << 20)) cases.push_back({page.what, std::move(page.html), page.parsed, ""});
  cases.push_back({"a thread of 1,900 comments", cv::testing::comment_thread(1900), true, "The river rose"});
  cases.push_back({"a table of one-character cells", cv::testing::one_character_cells(2u << 20), true, "The river rose"});
  cv::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MeasuredRun r;
    const double ratio = run_beside_an_ordinary_page(c.html, dir, r);
    std::printf("  %s: %.2f times the ordinary page\n", c.what.c_str(), ratio);
    expect_outcome(r, c.parsed, c.text, "more work than its size allows");
    EXPECT_LT(ratio, kHostileBound);
    if (!cv::testing::kSanitized) {
      EXPECT_LT(r.peak_kib, 600u << 10);
    }
  }
}


// The cleaning dropped every blank text of the article, and with the blanks between links and
// other inline elements the spaces between their words: "sovereignisland country", and then
// those at the edges of inline elements: "meanspredictable", and the line breaks of highlighted
// code. Those become one space each, and in code stay as written; the blanks between blocks,
// and at the edges of a block, still go.
TEST(ExtractTool, WordsStayApartAcrossLinksAndInlineElements) {
  const std::string page =
      "<!DOCTYPE html><html><head><title>Singapore</title></head><body>\n"
      "<div class=nav><a href=/>Home</a> <a href=/news>News</a></div>\n"
      "<article>\n"
      "  <h2>Geography</h2>\n"
      "  <p>Singapore is a <a href=\"/wiki/Sovereign_state\">sovereign</a> <a href=\"/wiki/Island_country\">island "
      "country</a> and city-state in maritime Southeast Asia, at the southern tip of the peninsula.</p>\n"
      "  <p>\n    The city <em>liberalised</em>\n    <strong>free-trade</strong> rules early; ships "
      "<a href=\"/wiki/Port\">come</a><!-- note --> <b>directly</b> to its port, and <img src=\"/a.png\"> "
      "<img src=\"/b.png\"> show the harbour.\n  </p>\n"
      "</article>\n</body></html>\n";
  cv::testing::TempDir dir;
  std::filesystem::path file = dir / "page.html";
  std::ofstream(file, std::ios::binary) << page;
  ToolRun r = extract_file(file);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  EXPECT_EQ(r.out,
            "<h2>Geography</h2><p>Singapore is a <a href=\"https://example.com/wiki/Sovereign_state\">sovereign</a> "
            "<a href=\"https://example.com/wiki/Island_country\">island country</a> and city-state in maritime "
            "Southeast Asia, at the southern tip of the peninsula.</p><p>\n    The city <em>liberalised</em> "
            "<strong>free-trade</strong> rules early; ships <a href=\"https://example.com/wiki/Port\">come</a> "
            "<b>directly</b> to its port, and <img src=\"https://example.com/a.png\"> "
            "<img src=\"https://example.com/b.png\"> show the harbour.\n  </p>\n");

  // A blank that is the first, last or only child of an inline element, however deep, still
  // parts the words around it; inside `pre` every blank is the code's own. Where no blank was,
  // no space comes.
  const std::string lead = "The opening paragraph of the story, long enough, and with commas, to be its text.";
  struct {
    const char* block;
    const char* read;
  } shapes[] = {
      {"<p>That means<em> </em>predictable results.</p>", "That means predictable results."},
      {"<p>Read <span><a href=/1>one</a> </span><a href=/2>two</a> today.</p>", "Read one two today."},
      {"<p>Read <a href=/1>one</a><span> <a href=/2>two</a></span> today.</p>", "Read one two today."},
      {"<p>Read <a href=/1>one</a><span> </span><a href=/2>two</a> today.</p>", "Read one two today."},
      {"<p>bold<b><i> </i></b>italic</p>", "bold italic"},
      {"<p>tabs<span>\t\n\t</span>newlines</p>", "tabs newlines"},
      {"<p>Price<span>&nbsp;</span>list</p>", "Price list"},
      {"<P>UPPER<EM> </EM>CASE</P>", "UPPER CASE"},
      {"<p>Run <code>make</code><code> </code><code>test</code> first.</p>", "Run make test first."},
      {"<pre><code><span>SELECT</span> x\n<span><span>AS zscore</span>\n</span><span>FROM</span> series;</code></pre>",
       "SELECT x\nAS zscore\nFROM series;"},
      {"<pre><code><span>a()</span><span>\n</span>  <span>b()</span></code></pre>", "a()\n  b()"},
      {"<p>one<b> </b><br><i> </i>two</p>", "one|two"},
      {"<blockquote><b>lead</b><i> </i><p>block</p> <i>tail</i></blockquote>", "lead|block|tail"},
      {"<p><b> </b>edge<i><u> </u></i></p>", "edge"},
      {"<p>中文<span>文字</span><em>内容</em></p>", "中文文字内容"},
      {"<p>alpha beta gamma delta epsilon <b>zeta</b> <x-term>eta</x-term> theta</p>",
       "alpha beta gamma delta epsilon zeta eta theta"},
      {"<p>epsilon<x-term> </x-term>zeta</p>", "epsilon zeta"},
      {"<p>Dear sir<o:p></o:p> <o:p>yours</o:p>, <b>one</b> <marquee>two</marquee> <map><b>three</b></map> "
       "<slot>four</slot></p>",
       "Dear sir yours, one two three four"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.block);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "<!DOCTYPE html><html><body><article>\n<p>" << lead << "</p>\n" << shape.block << "\n</article></body></html>";
    ToolRun run = extract_file(file);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
    EXPECT_EQ(as_read(run.out), lead + "|" + shape.read) << run.out;
  }
}

// A lazy-loaded image keeps its real address through the cleaning, in `src`, where the reader
// and the image download read it: the class that names it lazy goes, and an image without
// `src` would go with it. Ordinary images keep the `src` they have.
TEST(ExtractTool, LazyImagesKeepTheirRealAddressInSrc) {
  const std::string lead = "The opening paragraph of the story, long enough, and with commas, to be its text.";
  struct {
    const char* image;
    const char* src;  // the `src` the extracted image has; empty when it goes
  } shapes[] = {
      {"<img class=\"lazy\" data-src=\"https://h/real.png\" src=\"data:image/gif;base64,R0lGOD\">", "https://h/real.png"},
      {"<img data-original=\"/rel/orig.png\" alt=\"o\">", "https://example.com/rel/orig.png"},
      {"<img src=\"\" data-lazy-src=\"lazy2.png\">", "https://example.com/lazy2.png"},
      {"<IMG CLASS=\"lazyload\" SRC=\"https://h/blank.png\" DATA-SRC=\"https://h/real3.png\">", "https://h/real3.png"},
      {"<img data-srcset=\"a.png 1x, b.png 2x\">", "https://example.com/b.png"},
      {"<img src=\"plain.png\" data-src=\"other.png\">", "https://example.com/plain.png"},
      {"<img class=\"lazy\" src=\"https://h/only.png\">", "https://h/only.png"},
      {"<img data-caption=\"none\">", ""},
  };
  cv::testing::TempDir dir;
  std::filesystem::path file = dir / "page.html";
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.image);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "<!DOCTYPE html><html><body><article>\n<p>" << lead << "</p>\n<p>See " << shape.image
        << " here.</p>\n</article></body></html>";
    ToolRun run = extract_file(file);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
    const std::string want = std::string(" src=\"") + shape.src + "\"";
    if (*shape.src) EXPECT_NE(run.out.find(want), std::string::npos) << run.out;
    else EXPECT_EQ(run.out.find("<img"), std::string::npos) << run.out;
  }
}

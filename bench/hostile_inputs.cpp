// The hostile inputs the tests hold to bounds of work, timed: pages that make the HTML parser
// walk far or copy much, pages nested deep for the extraction, start tags of very many
// attributes, feeds of sections left open, and an OPML outline of 160,000 attributes. Beside
// each kind, an ordinary input of the same size, which the tests measure them against.
#include <benchmark/benchmark.h>

#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "extract/extractor.hpp"
#include "feeds/opml.hpp"
#include "feeds/rss.hpp"
#include "formats/html.hpp"
#include "formats/url.hpp"
#include "support/crowded_pages.hpp"
#include "support/scoring_pages.hpp"
#include "support/walking_pages.hpp"

namespace {

// Parsed once, on the first call, and then shared, so later extractions do not pay for parsing the
// address again.
const cv::url::Url& base() {
  static const cv::url::Url u = *cv::url::Url::parse("https://example.com/2024/06/story.html");
  return u;
}

// Has the same signature as extract and read_feed, so add can take each of them. The document is
// built and destroyed inside the loop, so freeing the tree is timed too. The catch sits inside the
// loop as well: a throw ends one iteration, not the run.
void parse(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    try {
      cv::html::Document doc = cv::html::Document::parse(page);
      benchmark::DoNotOptimize(doc.root().child_count());
    } catch (const std::exception&) {
      // refused for its work: the refusal is what is measured
    }
  }
  // Counts the whole input for each iteration, also for one that threw before reading to the end.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void extract(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(cv::extract::extract_main_content(page, base()));
    } catch (const std::exception&) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void read_feed(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(cv::rss::parse_feed_text(text));
    } catch (const std::exception&) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Whole units only, so the result can run past `bytes` by up to one unit less a byte: 6-byte units
// for 4194304 bytes give 699051 copies, 4194306 bytes. The unit must not be empty, or the loop
// would never end.
std::string repeat_to(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

template <class Run>
void add(const std::string& name, const std::string& input, Run run) {
  // A deque keeps references to its elements valid as more are pushed; a vector would move the
  // strings when it grows. Being static, it outlives main's run of the benchmarks.
  static std::deque<std::string> inputs;  // the benchmarks keep references to them
  inputs.push_back(input);
  benchmark::RegisterBenchmark(name.c_str(), [run, &text = inputs.back()](benchmark::State& s) { run(s, text); })
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t kMegabyte = 1u << 20;
  for (const auto& page : cv::testing::walking_pages(kMegabyte)) add(std::string("walking/") + page.what, page.html, parse);
  add("walking/ordinary article of 1 MB", cv::testing::ordinary_article(kMegabyte), parse);
  for (const auto& page : cv::testing::scoring_pages(kMegabyte))
    add(std::string("deep/") + page.what, page.html, extract);
  add("deep/ordinary article of 1 MB", cv::testing::ordinary_article(kMegabyte), extract);
  for (const auto& page : cv::testing::crowded_pages()) {
    add(std::string("crowded/") + page.what, page.html, extract);
    add(std::string("crowded/ordinary article of ") + std::to_string(page.html.size()) + " bytes",
        cv::testing::ordinary_article(page.html.size()), extract);
  }

  // 600 distinct attributes with empty values, a0 to a599, make one start tag of 4696 bytes, tiny
  // beside the 4 MB put before it.
  std::string flood = "<item";
  for (int i = 0; i < 600; ++i) flood += " a" + std::to_string(i) + "=\"\"";
  flood += ">";
  const std::size_t kFeedBytes = 4 * kMegabyte;
  add("feed/4 MB of comments never closed, then a flood", "<rss>" + repeat_to("<!-- >", kFeedBytes) + flood, read_feed);
  add("feed/4 MB of instructions never closed, then a flood", "<rss>" + repeat_to("<? >", kFeedBytes) + flood,
      read_feed);
  // The only "-->" stands at the very end, after the flood.
  add("feed/4 MB of comments a control character ends",
      "<rss>" + repeat_to("<!--\x01>", kFeedBytes) + flood + "-->", read_feed);

  std::string outline = "<outline";
  for (int i = 0; i < 160000; ++i) outline += " a" + std::to_string(i) + "=\"\"";
  // The two attributes with real values come last, behind all 160,000 others.
  outline += " text=\"T\" xmlUrl=\"http://127.0.0.1/feed\"/>";
  add("opml/an outline of 160,000 attributes",
      "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>T</title></head><body>" + outline + "</body></opml>",
      [](benchmark::State& s, const std::string& text) {
        for (auto _ : s) {
          try {
            benchmark::DoNotOptimize(cv::opml::parse_opml(text));
          } catch (const std::exception&) {
          }
        }
      });

  // Until here the inputs were only built and registered; the timing happens in the run below,
  // after the flags are read.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

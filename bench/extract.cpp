// Main-content extraction over a folder of saved pages (CORVELLA_BENCH_PAGES, else bench/pages),
// the parse alone of the same pages (most of an extraction is the HTML5 parse), and the hostile
// inputs that the parser must refuse or parse quickly: time and peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extract/extractor.hpp"
#include "formats/error.hpp"
#include "formats/html.hpp"
#include "formats/url.hpp"

namespace {

const cv::url::Url& base() {
  static const cv::url::Url u = *cv::url::Url::parse("https://example.com/2024/06/story.html");
  return u;
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void run_extract(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(cv::extract::extract_main_content(page, base()));
    } catch (const cv::Error&) {
      // refused (too deep): the refusal is what is measured
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void run_parse(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    cv::html::Document doc = cv::html::Document::parse(page);
    benchmark::DoNotOptimize(doc.root().child_count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = std::getenv("CORVELLA_BENCH_PAGES") ? fs::path(std::getenv("CORVELLA_BENCH_PAGES"))
                                                     : fs::path(__FILE__).parent_path() / "pages";
  static std::vector<std::pair<std::string, std::string>> pages;
  if (fs::is_directory(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      pages.emplace_back(e.path().filename().string(), ss.str());
    }
  }
  std::sort(pages.begin(), pages.end());
  // The default folder is found relative to this source file as compiled (a relative path when
  // the build rewrites paths), so say when it holds nothing rather than measure nothing.
  if (pages.empty())
    std::fprintf(stderr, "bench_extract: no pages in %s (run from the build folder or set CORVELLA_BENCH_PAGES)\n",
                 dir.string().c_str());
  for (const auto& [name, text] : pages)
    benchmark::RegisterBenchmark(("extract/" + name).c_str(), [&text = text](benchmark::State& s) { run_extract(s, text); })
        ->Unit(benchmark::kMillisecond);
  for (const auto& [name, text] : pages)
    benchmark::RegisterBenchmark(("parse/" + name).c_str(), [&text = text](benchmark::State& s) { run_parse(s, text); })
        ->Unit(benchmark::kMillisecond);

  static const std::string unclosed = repeat("<div>", 100000);
  static const std::string stray = repeat("<span>", 1900) + repeat("</x>", 100000);
  static const std::string deep = repeat("<div>", 1990) + "<p>" + repeat("Some text, here. ", 20) + "</p>";
  static const std::string flat = "<body>" + repeat("<p>Paragraph text, with a comma. And more.</p><div></div>", 20000);
  benchmark::RegisterBenchmark("hostile/100k_unclosed_div", [](benchmark::State& s) { run_extract(s, unclosed); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("hostile/100k_stray_end_tags_under_1900", [](benchmark::State& s) { run_extract(s, stray); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("hostile/1990_nested_div", [](benchmark::State& s) { run_extract(s, deep); })
      ->Unit(benchmark::kMillisecond);
  // Each noscript is renamed and checked against the script bodies left out of the parse.
  static const std::string noscripts = repeat("<noscript></noscript><script>x</script>", 40000);
  benchmark::RegisterBenchmark("hostile/40k_noscript_script", [](benchmark::State& s) { run_extract(s, noscripts); })
      ->Unit(benchmark::kMillisecond);
  static const std::string breaks = "<body><div>" + repeat("<br><br>Loose line of text, after breaks. ", 20000) + "</div>";
  benchmark::RegisterBenchmark("large/20k_break_runs", [](benchmark::State& s) { run_extract(s, breaks); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("large/20k_paragraphs", [](benchmark::State& s) { run_extract(s, flat); })
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

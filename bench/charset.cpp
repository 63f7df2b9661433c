// Feed bodies decoded into UTF-8 text as a download hands them to the readers.
//
//   bench_charset
//
// Each body is a 16 MB RSS document of ordinary items with accented and CJK words, generated from
// a fixed seed: valid UTF-8 (the common case), the same with one stray byte near its start (so
// nearly all of it goes through the converter), and a single-byte windows-1252 body. Besides the
// time, `peak_per_byte` is the growth of the process's peak resident memory while one body is
// decoded, per byte of body: about the size of the text made, nothing more.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <random>
#include <string>

#include "platform/charset.hpp"

namespace {

std::string feed(std::size_t target) {
  static const char* const kWords[] = {"the",  "reader", "feed",   "server", "release", "café",   "naïve",
                                       "über", "straße", "日本語", "中文",   "données", "garden", "river"};
  std::mt19937 rng(20260215);
  auto words = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += kWords[rng() % std::size(kWords)];
    }
    return s;
  };
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">\n<channel>\n<title>" +
                  words(3) + "</title>\n";
  for (int i = 0; d.size() < target; ++i)
    d += "<item>\n<title>" + words(6) + "</title>\n<link>https://news.example/" + std::to_string(i) +
         "</link>\n<description>" + words(50) + "</description>\n</item>\n";
  return d + "</channel>\n</rss>\n";
}

const std::string& utf8_body() {
  static const std::string body = feed(16u << 20);
  return body;
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// Growth of the peak resident memory while the body is decoded once, per byte of body.
double peak_per_byte(const std::string& body, const std::optional<std::string>& content_type) {
  const long before = status_kb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the resident size
  {
    std::string text = cv::http::decode_xml_text(body, content_type);
    benchmark::DoNotOptimize(text);
  }
  return static_cast<double>(status_kb("VmHWM:") - before) * 1024.0 / static_cast<double>(body.size());
}

void run(benchmark::State& state, const std::string& body, const std::optional<std::string>& content_type) {
  state.counters["peak_per_byte"] = peak_per_byte(body, content_type);
  for (auto _ : state) {
    std::string text = cv::http::decode_xml_text(body, content_type);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_DecodeValidUtf8(benchmark::State& state) { run(state, utf8_body(), "application/rss+xml"); }
BENCHMARK(BM_DecodeValidUtf8)->Unit(benchmark::kMillisecond);

void BM_DecodeUtf8WithStrayByte(benchmark::State& state) {
  static const std::string body = [] {
    std::string b = utf8_body();
    b[64] = '\xFF';
    return b;
  }();
  run(state, body, "application/rss+xml");
}
BENCHMARK(BM_DecodeUtf8WithStrayByte)->Unit(benchmark::kMillisecond);

void BM_DecodeWindows1252(benchmark::State& state) {
  static const std::string body = [] {
    std::string b = utf8_body();
    for (char& c : b)
      if (static_cast<unsigned char>(c) >= 0x80) c = '\xE9';
    return b;
  }();
  run(state, body, "text/xml; charset=iso-8859-1");
}
BENCHMARK(BM_DecodeWindows1252)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Large blocks are mapped afresh and given back when freed, so that the peak resident memory
  // of one decoding shows what that decoding took, not what earlier ones left behind.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

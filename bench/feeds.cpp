// Parse and store a folder of feed documents into a fresh database.
//
//   bench_feeds                         runs on a generated corpus (RSS 2.0 and Atom)
//   CORVELLA_FEEDS_DIR=DIR bench_feeds  runs on the *.xml files of DIR
//   bench_feeds --write-corpus DIR      writes the generated corpus to DIR and exits
#include <benchmark/benchmark.h>

#include <cv_id/cv_id.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/db.hpp"
#include "feeds/rss.hpp"

namespace fs = std::filesystem;

namespace {

std::string paragraph(int seed) {
  std::string p = "<p>Paragraph " + std::to_string(seed) + " with <a href=\"https://example.com/x\">a link</a> and ";
  for (int i = 0; i < 40; ++i) p += "words ";
  return p + "</p>";
}

std::string rss_doc(int f, int items) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                  "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel><title>Feed " +
                  std::to_string(f) + "</title><link>https://site" + std::to_string(f) + ".example/</link>\n";
  for (int i = 0; i < items; ++i) {
    std::string url = "https://site" + std::to_string(f) + ".example/posts/" + std::to_string(i) + "-a-long-slug";
    d += "<item><title>Post " + std::to_string(i) + "</title><link>" + url + "</link><guid>" + url +
         "</guid><author>a@example.com</author><pubDate>Mon, 02 Jan 2006 15:04:05 -0700</pubDate>"
         "<description>A teaser for post " + std::to_string(i) + "</description><content:encoded><![CDATA[" +
         paragraph(i) + paragraph(i + 1) + paragraph(i + 2) + "]]></content:encoded></item>\n";
  }
  return d + "</channel></rss>\n";
}

std::string atom_doc(int f, int entries) {
  std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom " +
                  std::to_string(f) + "</title><link href=\"https://atom" + std::to_string(f) + ".example/\"/>\n";
  for (int i = 0; i < entries; ++i) {
    d += "<entry><title>Entry " + std::to_string(i) + "</title><link rel=\"alternate\" href=\"https://atom" +
         std::to_string(f) + ".example/e/" + std::to_string(i) + "\"/><author><name>B</name></author>"
         "<published>2026-03-04T05:06:07+02:00</published><content type=\"html\"><![CDATA[" + paragraph(i) +
         paragraph(i + 1) + "]]></content></entry>\n";
  }
  return d + "</feed>\n";
}

void write_corpus(const fs::path& dir) {
  fs::create_directories(dir);
  for (int f = 0; f < 40; ++f) {
    std::ofstream out(dir / ("feed" + std::to_string(f) + ".xml"), std::ios::binary);
    out << (f % 4 == 3 ? atom_doc(f, 50) : rss_doc(f, 50));
  }
}

std::vector<std::string> load_corpus() {
  fs::path dir;
  if (const char* env = std::getenv("CORVELLA_FEEDS_DIR")) {
    dir = env;
  } else {
    dir = fs::temp_directory_path() / ("corvella-bench-feeds-" + std::to_string(std::random_device{}()));
    write_corpus(dir);
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".xml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> docs;
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    docs.push_back(ss.str());
  }
  if (!std::getenv("CORVELLA_FEEDS_DIR")) fs::remove_all(dir);
  return docs;
}

void BM_ParseAndStoreFolder(benchmark::State& state) {
  static const std::vector<std::string> docs = load_corpus();
  cv_id::init_global(1);
  std::size_t articles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = fs::temp_directory_path() / ("corvella-bench-db-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    {
      auto db = cv::db::open_database(dir);
      cv::db::apply_schema(db);
      for (std::size_t i = 0; i < docs.size(); ++i)
        db.execute("INSERT INTO feeds (id, title, url) VALUES (?1, ?2, ?3)", static_cast<std::int64_t>(i + 1),
                   "Feed", "https://feeds.example/" + std::to_string(i));
      state.ResumeTiming();
      articles = 0;
      for (std::size_t i = 0; i < docs.size(); ++i)
        articles += cv::rss::parse_and_store_feed(db, static_cast<std::int64_t>(i + 1), docs[i]).value_or(0);
      state.PauseTiming();
    }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(docs.size());
  state.counters["articles"] = static_cast<double>(articles);
}
BENCHMARK(BM_ParseAndStoreFolder)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-corpus") == 0) {
    write_corpus(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Feed documents read into article records, and read and stored into a database file on disk.
//
//   bench_feeds                         runs on the generated corpus
//   CORVELLA_FEEDS_DIR=DIR bench_feeds  runs on the *.xml files of DIR
//   bench_feeds --write-corpus DIR      writes the generated corpus to DIR and exits
//
// The corpus mixes what a reader meets: blogs in RSS 2.0 with content:encoded, news feeds with
// escaped HTML descriptions only, Atom with html and xhtml content, RSS 1.0, and podcasts with
// iTunes tags and enclosures; most feeds are small, a few are large. It is generated from a fixed
// seed, so every run and the comparison script read the same bytes.
#include <benchmark/benchmark.h>

#include <cv_id/cv_id.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/db.hpp"
#include "bench/feed_corpus.hpp"
#include "feeds/rss.hpp"

namespace fs = std::filesystem;

namespace {

using cv::bench::corpus;


void write_corpus(const fs::path& dir) {
  fs::create_directories(dir);
  auto docs = corpus();
  for (std::size_t f = 0; f < docs.size(); ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "feed%02zu.xml", f);
    std::ofstream out(dir / name, std::ios::binary);
    out << docs[f];
  }
}

std::vector<std::string> load_corpus() {
  const char* env = std::getenv("CORVELLA_FEEDS_DIR");
  if (!env) return corpus();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(env))
    if (e.path().extension() == ".xml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> docs;
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    docs.push_back(ss.str());
  }
  return docs;
}

const std::vector<std::string>& docs() {
  static const std::vector<std::string> d = load_corpus();
  return d;
}

// The readers alone: every document into its article records, no database.
void BM_ParseFolder(benchmark::State& state) {
  std::size_t articles = 0;
  for (auto _ : state) {
    articles = 0;
    for (const auto& d : docs()) {
      auto parsed = cv::rss::parse_feed_text(d);
      if (parsed) articles += parsed->articles.size();
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.counters["files"] = static_cast<double>(docs().size());
  state.counters["articles"] = static_cast<double>(articles);
}
BENCHMARK(BM_ParseFolder)->Unit(benchmark::kMillisecond);

// Runs `work` once an iteration on a new database file on disk, opened and laid out as the
// program does it (the journal and sync settings at their defaults), with one feed row for each
// document; only `work` is timed. Answers what the last `work` answered.
template <class F>
std::size_t on_new_database(benchmark::State& state, F&& work) {
  cv_id::init_global(1);
  std::size_t out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = fs::temp_directory_path() / ("corvella-bench-db-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    {
      auto db = cv::db::open_database(dir);
      cv::db::apply_schema(db);
      for (std::size_t i = 0; i < docs().size(); ++i)
        db.execute("INSERT INTO feeds (id, title, url) VALUES (?1, ?2, ?3)", static_cast<std::int64_t>(i + 1),
                   "Feed", "https://feeds.example/" + std::to_string(i));
      state.ResumeTiming();
      out = work(db);
      state.PauseTiming();
    }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  return out;
}

// Read and store, one feed after another as a refresh does.
void BM_ParseAndStoreFolder(benchmark::State& state) {
  std::size_t articles = on_new_database(state, [](cv::sqlite::Database& db) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < docs().size(); ++i)
      n += cv::rss::parse_and_store_feed(db, static_cast<std::int64_t>(i + 1), docs()[i]).value_or(0);
    return n;
  });
  state.counters["files"] = static_cast<double>(docs().size());
  state.counters["articles"] = static_cast<double>(articles);
}
BENCHMARK(BM_ParseAndStoreFolder)->Unit(benchmark::kMillisecond);

// The floor under the store: one commit a feed, each of a single small article, so nearly all
// of it is the disk syncs that the journal and sync settings ask of a commit.
void BM_CommitFloor(benchmark::State& state) {
  std::size_t commits = on_new_database(state, [](cv::sqlite::Database& db) {
    for (std::size_t i = 0; i < docs().size(); ++i) {
      cv::rss::NewArticle a;
      a.id = std::to_string(cv_id::next_id());
      a.feed_id = std::to_string(i + 1);
      a.title = "t";
      a.url = "https://floor.example/" + std::to_string(i);
      a.content_source = "empty";
      db.exec_batch("SAVEPOINT store_feed");
      cv::rss::insert_article(a, db);
      db.exec_batch("RELEASE store_feed");
    }
    return docs().size();
  });
  state.counters["commits"] = static_cast<double>(commits);
}
BENCHMARK(BM_CommitFloor)->Unit(benchmark::kMillisecond);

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

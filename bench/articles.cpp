// Article list, refresh-style inserts, retention cleanup and reading statistics on databases of
// realistic size.
//
// Default run: 100,000 articles over 500 feeds. Set CORVELLA_BENCH_LARGE=1 to add the
// 1,000,000-article database (it takes a while to build).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/db.hpp"
#include "articles/article.hpp"
#include "articles/cleanup.hpp"
#include "articles/reading_timer.hpp"
#include "cv_id/cv_id.hpp"
#include "feeds/rss.hpp"

namespace fs = std::filesystem;

namespace {

// Feed rows get the ids 1 to 500. Code that names a feed has to stay in that range: add_articles
// draws 1 + rng() % kFeeds, and the refresh benchmark reaches at most 1 + 39 * 12 = 469.
constexpr int kFeeds = 500;

struct Corpus {
  fs::path dir;
  cv::AppState state;
  double build_ms = 0;  // time to insert the articles (one transaction)
  ~Corpus() {
    // The database reference goes first, so that the file is let go before its folder is removed.
    // The error_code form of remove_all reports a failure through ec instead of throwing out of
    // the destructor.
    state.db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::unique_ptr<Corpus> make_corpus(const std::string& tag) {
  cv_id::init_global(1);
  auto c = std::make_unique<Corpus>();
  // The random suffix keeps two runs, or two databases with the same tag, out of each other's
  // folder.
  c->dir = fs::temp_directory_path() / fmt::format("corvella-bench-{}-{}", tag, std::random_device{}());
  fs::create_directories(c->dir / "assets" / "images");
  auto db = cv::db::open_database(c->dir);
  cv::db::apply_schema(db);
  c->state.db = std::make_shared<cv::Db>(std::move(db));
  c->state.data_dir = c->dir;
  c->state.images_dir = c->dir / "assets" / "images";
  c->state.logos_dir = c->dir / "assets" / "logos";
  // The feeds go in under one transaction, so there is one commit rather than 500. They come
  // before any article because articles refer to them by feed_id.
  c->state.db->with([&](cv::sqlite::Database& d) {
    d.transaction([&] {
      for (int f = 1; f <= kFeeds; ++f)
        d.execute("INSERT INTO feeds (id, title, url) VALUES (?1, ?2, ?3)", f, fmt::format("Feed {}", f),
                  fmt::format("https://feed{}.example/rss", f));
    });
  });
  return c;
}

// Articles spread over the feeds and over the last `days` days of publication.
void add_articles(cv::sqlite::Database& d, std::int64_t first_id, std::int64_t n, const char* created_at,
                  int days) {
  // Seeding with the first id repeats the same draws for the same batch. The dates still move from
  // run to run, since they are counted back from the current time.
  std::mt19937_64 rng(first_id);
  const std::string body = "<p>" + std::string(600, 'x') + "</p>";
  // One transaction and one prepared statement serve the whole batch, so neither a commit nor a
  // parse of the SQL is paid for each row.
  d.transaction([&] {
    auto st = d.prepare(
        "INSERT INTO articles (id, feed_id, title, url, published_at, content_html, summary, is_read, is_favorite, "
        "content_source, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?8, 'rss', COALESCE(?9, CURRENT_TIMESTAMP))");
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t id = first_id + i;
      // Minutes back from now, from 0 to days * 1440 - 1. With 30 days that is 0 to 43,199, so a
      // date lies less than 30 days in the past.
      const auto minutes = static_cast<long>(rng() % (static_cast<unsigned>(days) * 1440u));
      const auto t = std::chrono::system_clock::now() - std::chrono::minutes(minutes);
      std::time_t tt = std::chrono::system_clock::to_time_t(t);
      std::tm tm{};
      gmtime_r(&tt, &tm);
      char date[40];
      std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
      // SQLite takes new bindings on a statement that has already run only after a reset.
      st.reset();
      // Fills slots 1 to 8. About one article in three is marked read and one in fifty favourite:
      // near 33,300 and 2,000 of 100,000.
      st.bind_all(id, static_cast<std::int64_t>(1 + rng() % kFeeds), fmt::format("Article {}", id),
                  fmt::format("https://site.example/{}", id), std::string(date), body, rng() % 3 == 0,
                  rng() % 50 == 0);
      // Slot 9 decides the creation time. A null falls through COALESCE to the current time, and a
      // given string is stored as it is, which lets the cleanup benchmark make old rows.
      if (created_at) st.bind(9, created_at);
      else st.bind(9, nullptr);
      st.exec();
    }
  });
}

// Databases shared between benchmarks, keyed by article count. main empties the map, so their
// folders are removed before the program returns.
std::map<std::int64_t, std::unique_ptr<Corpus>>& corpora() {
  static std::map<std::int64_t, std::unique_ptr<Corpus>> m;
  return m;
}

// Builds the database at the first request for a size and hands the same one out afterwards. An
// empty pointer in the map marks a size that has not been built.
Corpus& corpus(std::int64_t n) {
  auto& c = corpora()[n];
  if (!c) {
    c = make_corpus(std::to_string(n));
    // The clock starts after the schema and the feeds are in place, so build_ms covers the
    // articles alone.
    const auto t0 = std::chrono::steady_clock::now();
    c->state.db->with([&](cv::sqlite::Database& d) { add_articles(d, 1, n, nullptr, 365); });
    c->build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return *c;
}

std::int64_t db_size(const Corpus& c) {
  std::error_code ec;
  auto s = fs::file_size(c.dir / "sqlite.db", ec);
  // Counts the main database file only, and gives 0 when its size can't be read.
  return ec ? 0 : static_cast<std::int64_t>(s);
}

void BM_GetArticles(benchmark::State& st) {
  // The first argument is the article count and the second the selection. A database still to be
  // built is built here, before the timed loop.
  auto& c = corpus(st.range(0));
  cv::GetArticlesInput in;
  // The selections of the page: all, one feed, the unread and favourite entries, and one feed
  // under the unread and favourite filters.
  switch (st.range(1)) {
    // With articles spread evenly over 500 feeds, one feed holds about 200 of 100,000.
    case 1: in.feed_id = "17"; break;
    case 2: in.only_unread = true; break;
    case 3: in.only_favorite = true; break;
    case 4: in.feed_id = "17"; in.only_unread = true; break;
    case 5: in.feed_id = "17"; in.only_favorite = true; break;
    default: break;
  }
  std::size_t rows = 0;
  for (auto _ : st) {
    auto list = cv::get_articles(c.state, in);
    rows = list.size();
    benchmark::DoNotOptimize(list);
  }
  // Indexed by the same number as the switch above, so a new selection needs a case, a name here
  // and a higher bound in GetArticlesArgs.
  static const char* kNames[] = {"all", "by feed", "unread", "favourite", "feed unread", "feed favourite"};
  st.SetLabel(kNames[st.range(1)]);
  st.counters["rows"] = static_cast<double>(rows);
  st.counters["db_bytes"] = static_cast<double>(db_size(c));
  st.counters["build_ms"] = c.build_ms;
}

void GetArticlesArgs(benchmark::internal::Benchmark* b) {
  std::vector<std::int64_t> sizes = {100000};
  const char* large = std::getenv("CORVELLA_BENCH_LARGE");
  // Unset, empty and "0" keep the default size; other values, even "no", add the large one.
  if (large && *large && std::string(large) != "0") sizes.push_back(1000000);
  for (auto n : sizes)
    for (int mode = 0; mode < 6; ++mode) b->Args({n, mode});
}
BENCHMARK(BM_GetArticles)->Apply(GetArticlesArgs)->Unit(benchmark::kMillisecond);

// The write side of the list's indexes, the way a refresh stores articles: the test for articles
// stored already and the inserts, one commit a feed, 40 feeds of 50 new articles from the last
// day, into a database that already holds 100,000.
void BM_RefreshInserts(benchmark::State& st) {
  // Numbers the new titles and URLs and runs on across passes: the first starts at 10,000,000, the
  // second at 10,002,000.
  std::int64_t next_id = 10000000;
  for (auto _ : st) {
    st.PauseTiming();
    // A pass changes the database, so each one gets a fresh copy, built and later removed with the
    // clock stopped.
    auto c = make_corpus("insert");
    c->state.db->with([&](cv::sqlite::Database& d) { add_articles(d, 1, 100000, nullptr, 365); });
    std::mt19937_64 rng(next_id);
    st.ResumeTiming();
    c->state.db->with([&](cv::sqlite::Database& d) {
      for (int f = 0; f < 40; ++f) {
        cv::rss::ParsedFeed feed;
        for (int i = 0; i < 50; ++i) {
          cv::rss::NewArticle& a = feed.articles.emplace_back();
          const std::string n = std::to_string(next_id++);
          a.title = "New " + n;
          a.url = "https://site.example/new/" + n;
          const auto t = std::chrono::system_clock::now() - std::chrono::minutes(static_cast<long>(rng() % 1440));
          a.published_at = fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
          a.content_html = "<p>" + std::string(600, 'x') + "</p>";
          a.content_source = "rss";
        }
        cv::rss::store_feed_articles(d, 1 + f * 12, feed);
      }
    });
    st.PauseTiming();
    c.reset();
    st.ResumeTiming();
  }
  // 40 feeds of 50 articles, worked out by hand; change it together with the loops.
  st.counters["inserted"] = 2000;
}
BENCHMARK(BM_RefreshInserts)->Iterations(2)->Unit(benchmark::kMillisecond);

// Deletes 100,000 old articles (out of 110,000) with their image records, then VACUUM.
void BM_Cleanup100k(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto c = make_corpus("cleanup");
    c->state.db->with([&](cv::sqlite::Database& d) {
      // The two batches differ in created_at, one fixed in 2000 and one set to now. Ids of the
      // second start at 200,001, clear of the first.
      add_articles(d, 1, 100000, "2000-01-01 00:00:00", 365);
      add_articles(d, 200001, 10000, nullptr, 30);
      d.transaction([&] {
        // Every tenth old article gets an image record: ids 1, 11 and so on to 99,991, which makes
        // 10,000.
        for (std::int64_t id = 1; id <= 100000; id += 10)
          d.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (?1, ?2, '', 'image')", id,
                    fmt::format("https://img.example/{}.png", id));
      });
    });
    const auto before = db_size(*c);
    st.ResumeTiming();
    auto r = cv::cleanup_old_articles(c->state, 30);
    st.PauseTiming();
    st.counters["deleted"] = static_cast<double>(r.articles_deleted);
    st.counters["db_bytes_before"] = static_cast<double>(before);
    st.counters["db_bytes_after"] = static_cast<double>(db_size(*c));
    c.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_Cleanup100k)->Iterations(2)->Unit(benchmark::kMillisecond);

// A year of reading: 30 counted sessions a day.
void BM_ReadingStats(benchmark::State& st) {
  // Static, because the library may call this function several times while it settles the number
  // of iterations, and the data is only read.
  static std::unique_ptr<Corpus> c;
  if (!c) {
    c = make_corpus("stats");
    c->state.db->with([&](cv::sqlite::Database& d) {
      add_articles(d, 1, 10000, nullptr, 365);
      d.transaction([&] {
        std::mt19937_64 rng(7);
        std::int64_t id = 1;
        for (int day = 0; day < 365; ++day)
          for (int k = 0; k < 30; ++k, ++id) {
            // Day 0 falls within the last 24 hours, and the oldest session lies one minute short
            // of 365 days back at most.
            const auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * day) -
                           std::chrono::minutes(static_cast<long>(rng() % 1440));
            std::time_t tt = std::chrono::system_clock::to_time_t(t);
            std::tm tm{};
            localtime_r(&tt, &tm);
            char when[40];
            std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
            // Offset from UTC in minutes. The sign is written apart from the digits, since -30 /
            // 60 is 0 and would lose it. An offset of -210 gives -03:30.
            const int off = static_cast<int>(tm.tm_gmtoff / 60);
            std::string text = fmt::format("{}{}{:02}:{:02}", when, off < 0 ? '-' : '+', std::abs(off) / 60,
                                           std::abs(off) % 60);
            d.execute("INSERT INTO reading_sessions (id, article_id, started_at, duration_seconds, is_valid) "
                      "VALUES (?1, ?2, ?3, ?4, 1)",
                      id, static_cast<std::int64_t>(1 + rng() % 10000), text,
                      static_cast<std::int64_t>(30 + rng() % 600));
          }
      });
    });
  }
  std::size_t days = 0;
  for (auto _ : st) {
    auto s = cv::get_reading_stats(c->state);
    days = s.calendar.size();
    benchmark::DoNotOptimize(s);
  }
  st.counters["calendar_days"] = static_cast<double>(days);
  st.counters["sessions"] = 365 * 30;
  st.counters["db_bytes"] = static_cast<double>(db_size(*c));
}
BENCHMARK(BM_ReadingStats)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  corpora().clear();
  return 0;
}

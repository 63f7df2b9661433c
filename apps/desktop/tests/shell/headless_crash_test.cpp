// The program killed outright in the middle of its longest writes, then started again: the
// database is whole and keeps everything that had been committed.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feeds/refresh.hpp"
#include "platform/sqlite.hpp"
#include "support/headless_process.hpp"
#include "support/held_answer.hpp"
#include "support/loopback_server.hpp"
#include "support/unread_call.hpp"

namespace {

using cv::testing::HeadlessProcess;
using cv::testing::UnreadCall;
using nlohmann::json;
using namespace std::chrono_literals;

json call_ok(const HeadlessProcess& app, const std::string& command, const json& args) {
  auto res = app.invoke(command, args.dump());
  if (!res) throw std::runtime_error(command + ": no answer");
  if (res->status != 200) throw std::runtime_error(command + ": " + res->body);
  return json::parse(res->body);
}

// Feed documents of ten items each; a later round has ten new ones, of which the site answers
// the first kAnsweredAtOnce requests and holds the others until the test lets them go, so that a
// refresh of many feeds is under way for as long as the test needs.
struct FeedSite {
  static constexpr int kAnsweredAtOnce = 8;
  cv::testing::HeldAnswer held;
  cv::testing::LoopbackServer server;
  std::atomic<int> round{1};
  std::atomic<int> late_asked{0};
  std::atomic<int> late_answers{0};
  std::mutex mutex;
  std::vector<std::string> late_answered;  // the feeds answered in a later round, in order

  FeedSite() {
    server.server.Get(R"(/feed/(\d+)\.xml)", [this](const httplib::Request& req, httplib::Response& res) {
      int r = round.load();
      if (r > 1) {
        if (late_asked++ >= kAnsweredAtOnce) held.wait();
        std::lock_guard lock(mutex);
        late_answered.push_back(req.matches[1].str());
        ++late_answers;
      }
      std::string items;
      for (int i = 0; i < 10; ++i)
        items += fmt::format("<item><title>Item {0}</title><link>http://127.0.0.1/{1}/{2}/{0}</link>"
                             "<description>Text of item {0}, round {2}</description></item>",
                             i, req.matches[1].str(), r);
      res.set_content("<rss version=\"2.0\"><channel><title>Feed " + req.matches[1].str() + "</title>" + items +
                          "</channel></rss>",
                      "application/rss+xml");
    });
    server.start();
  }
  ~FeedSite() { held.release(); }  // before the server stops, which waits for its answers
};

// What the test made through the commands, so knows to have been committed.
struct Committed {
  std::set<std::string> feeds, articles, favourites, highlights;
};

// Subscribes to the site's feeds, then marks one article of each a favourite and highlights another.
Committed subscribe(const HeadlessProcess& app, FeedSite& site, int feeds) {
  Committed c;
  for (int f = 0; f < feeds; ++f) {
    json feed = call_ok(app, "add_feed", {{"input", {{"url", site.server.url(fmt::format("/feed/{}.xml", f))}}}});
    std::string id = feed["id"];
    c.feeds.insert(id);
    json articles = call_ok(app, "get_articles", {{"input", {{"feedId", id}}}});
    if (articles.size() != 10) throw std::runtime_error("a feed stored " + articles.dump());
    for (const auto& a : articles) c.articles.insert(a["id"].get<std::string>());
    std::string favourite = articles[0]["id"], highlighted = articles[1]["id"];
    call_ok(app, "mark_article_favorite", {{"id", favourite}, {"isFavorite", true}});
    c.favourites.insert(favourite);
    json h = call_ok(app, "create_highlight",
                     {{"input",
                       {{"article_id", highlighted}, {"text", "Text"}, {"prefix", nullptr}, {"suffix", nullptr},
                        {"context", nullptr}, {"color", "#FFEB3B"}, {"start_offset", 0}, {"end_offset", 4}}}});
    c.highlights.insert(h["id"].get<std::string>());
  }
  return c;
}

std::set<std::string> ids(cv::sqlite::Database& db, const std::string& sql) {
  std::set<std::string> out;
  auto st = db.prepare(sql);
  while (st.step()) out.insert(std::to_string(st.get_int64(0)));
  return out;
}

void expect_contains(const std::set<std::string>& got, const std::set<std::string>& want, const char* what) {
  std::size_t missing = 0;
  for (const auto& id : want) missing += !got.count(id);
  EXPECT_EQ(missing, 0u) << missing << " of " << want.size() << " committed " << what << " are gone";
}

// Opens the database as the test's own reader would after the program has gone.
void expect_whole(const HeadlessProcess& app, const Committed& c) {
  auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
  EXPECT_EQ(db.query_row("PRAGMA integrity_check", [](cv::sqlite::Statement& st) { return st.get_text(0); }), "ok");
  EXPECT_TRUE(ids(db, "SELECT rowid FROM pragma_foreign_key_check").empty()) << "rows point at deleted parents";
  expect_contains(ids(db, "SELECT id FROM feeds"), c.feeds, "feeds");
  expect_contains(ids(db, "SELECT id FROM articles"), c.articles, "articles");
  expect_contains(ids(db, "SELECT id FROM articles WHERE is_favorite"), c.favourites, "favourites");
  expect_contains(ids(db, "SELECT id FROM highlights"), c.highlights, "highlights");
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the program's console shows text; false on time-out.
bool wait_for_console(const HeadlessProcess& app, const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (app.console().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(HeadlessCrash, KilledDuringRefreshAllKeepsEverythingCommitted) {
  FeedSite site;
  HeadlessProcess app;
  const int feeds = 30;
  Committed committed = subscribe(app, site, feeds);
  // The start-up job refreshes every feed too: it has ended before the refresh under test, so
  // that every later request the site sees is that refresh's.
  ASSERT_TRUE(wait_for_console(app, "Startup feed sync", 60s)) << app.console();

  site.round = 2;
  UnreadCall refresh(app, "sync_all_feeds", R"({"progress":{"__channel":1}})");
  // The kill comes once the refresh waits on a feed the site holds: until the site lets it go,
  // the refresh cannot end.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((site.late_answers < FeedSite::kAnsweredAtOnce || site.held.waiting() == 0) && !refresh.answered() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const int answered = site.late_answers;
  const std::size_t held = site.held.waiting();
  const bool ended = refresh.answered();
  app.kill_hard();
  // The program started again refreshes too, but finds other items than the killed one's.
  site.round = 3;
  site.held.release();
  ASSERT_FALSE(ended) << "the refresh had answered before the kill";
  ASSERT_GE(answered, FeedSite::kAnsweredAtOnce) << "the refresh never got going";
  ASSERT_GE(held, 1u) << "the refresh waited on no feed at the kill";

  // A batch of the refresh is stored before the next one is asked for, so the feeds of the first
  // batch had their new articles committed when a feed of a later one was held.
  std::set<std::string> refreshed;
  {
    std::lock_guard lock(site.mutex);
    for (std::size_t f = 0; f < cv::feeds::kRefreshBatchSize; ++f)
      for (int i = 0; i < 10; ++i)
        refreshed.insert(fmt::format("http://127.0.0.1/{}/2/{}", site.late_answered.at(f), i));
  }

  app.start();
  json highlights = call_ok(app, "get_highlights", json::object());
  EXPECT_EQ(highlights.size(), committed.highlights.size());
  app.stop();
  expect_whole(app, committed);
  auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
  std::set<std::string> urls;
  auto st = db.prepare("SELECT url FROM articles");
  while (st.step()) urls.insert(st.get_text(0));
  expect_contains(urls, refreshed, "articles of the refresh");
}

TEST(HeadlessCrash, KilledDuringCleanupKeepsEverythingCommitted) {
  FeedSite site;
  HeadlessProcess app;
  Committed committed = subscribe(app, site, 3);
  app.stop();

  // Many articles past the retention time, a few of them kept by a favourite or a highlight, so
  // that the start-up cleanup has a long delete to do.
  const int old_articles = 150000;
  std::set<std::string> old_kept;
  {
    auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
    std::int64_t feed = std::stoll(*committed.feeds.begin());
    db.transaction([&] {
      db.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
          "INSERT INTO articles (id, feed_id, title, url, content_html, is_favorite, created_at) "
          "SELECT i, ?2, 'Old ' || i, 'http://old.example/' || i, hex(zeroblob(150)), i % 1000 = 0, "
          "'2001-01-01 00:00:00' FROM n",
          old_articles, feed);
      db.exec_batch(
          "INSERT INTO highlights (article_id, text, start_offset, end_offset) "
          "SELECT id, 'x', 0, 1 FROM articles WHERE id <= 150000 AND id % 1000 = 1");
    });
    old_kept = ids(db, "SELECT id FROM articles WHERE id <= 150000 AND (id % 1000 IN (0, 1))");
    committed.highlights.merge(ids(db, "SELECT id FROM highlights"));
  }
  committed.articles.insert(old_kept.begin(), old_kept.end());

  // A reader of the test's holds its shared lock from the end of the set-up's own writes on: the
  // delete goes on, its journal written, but cannot write the database file nor commit (the
  // program waits for a busy database, and keeps in memory what it cannot write out), so the
  // kill lands while it is under way, however fast it would go. The set-up reads the launcher
  // file twice, at its start and after the database is set up; as a pipe, the file holds the
  // set-up at the second read until the reader has its lock.
  std::optional<cv::sqlite::Database> reader;
  const std::filesystem::path launcher = app.xdg.launcher();
  const std::string record = read_file(launcher);
  std::filesystem::remove(launcher);
  ASSERT_EQ(mkfifo(launcher.c_str(), 0600), 0);
  // The reader of the first read closing tells the two readers apart.
  const int closes = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(closes, 0);
  ASSERT_GE(inotify_add_watch(closes, launcher.c_str(), IN_CLOSE_NOWRITE), 0);
  std::thread feeding([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto give_record = [&](bool second) {
      while (std::chrono::steady_clock::now() < deadline) {
        const int fd = open(launcher.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {  // no reader yet
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (second) {
          reader.emplace(cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db"));
          reader->exec_batch("BEGIN");
          reader->query_row("SELECT COUNT(*) FROM articles", [](cv::sqlite::Statement& st) { return st.get_int64(0); });
        }
        EXPECT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
        close(fd);
        return true;
      }
      return false;
    };
    if (!give_record(false)) return;
    pollfd p{closes, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return;
    give_record(true);
  });
  bool started = true;
  try {
    app.start();
  } catch (const std::exception&) {
    started = false;
  }
  feeding.join();
  close(closes);
  ASSERT_TRUE(started) << app.console();
  ASSERT_TRUE(reader) << "the set-up never read the launcher file again";
  ASSERT_TRUE(wait_for_console(app, "asset files to delete", 60s)) << app.console();
  auto journal_written = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(app.xdg.data_dir() / "sqlite.db-journal", ec);
    return !ec && size > 0;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!journal_written() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(journal_written()) << "the delete never began to write";
  app.kill_hard();
  bool finished = app.console().find("Cleanup completed") != std::string::npos;
  EXPECT_FALSE(finished) << "the cleanup had ended before the kill";
  reader.reset();

  app.start();
  app.stop();
  expect_whole(app, committed);
  // The delete is one transaction: the old articles went all together or not at all.
  auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
  auto left = db.query_row("SELECT COUNT(*) FROM articles WHERE id <= 150000",
                           [](cv::sqlite::Statement& st) { return st.get_int64(0); });
  EXPECT_TRUE(left == old_articles || left == static_cast<std::int64_t>(old_kept.size())) << left;
}

}  // namespace

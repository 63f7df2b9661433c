// The program asked to quit while its longest work runs (a refresh of thousands of feeds whose
// server never answers, AI calls waiting on their service, an import of many thousand outlines):
// its work stops, so that it ends by the clean shutdown rather than by the forced exit after the
// quit wait, with status 0, and leaves a whole database.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/settings_store.hpp"
#include "platform/sqlite.hpp"
#include "support/ai_state.hpp"
#include "support/clean_quit.hpp"
#include "support/fake_chat_server.hpp"
#include "support/headless_process.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/stalled_server.hpp"
#include "support/wait_until.hpp"

namespace {

using cv::testing::HeadlessProcess;
using cv::testing::StalledServer;
using cv::testing::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;

// Far above the quit wait, so that a loaded machine stays inside it: work that ignores quitting
// runs for minutes, and the path taken is told by the log.
constexpr auto kQuitLimit = 10s;

std::int64_t count(cv::sqlite::Database& db, const std::string& sql) {
  return db.query_row(sql, [](cv::sqlite::Statement& st) { return st.get_int64(0); });
}

// The database the program left: whole, its references intact.
void expect_whole(const HeadlessProcess& app) {
  auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
  EXPECT_EQ(db.query_row("PRAGMA integrity_check", [](cv::sqlite::Statement& st) { return st.get_text(0); }), "ok");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0) << "rows point at deleted parents";
}

void expect_quit(HeadlessProcess& app, int signal, const std::string& what) {
  cv::testing::expect_clean_quit(app, signal, kQuitLimit, what);
}

// Quitting cuts the feeds' fetches, not the feeds: each keeps the record of its last fetch (here
// an earlier failure) and is fetched again next time, its logo too.
TEST(HeadlessQuit, SignalDuringRefreshOfStalledFeedsEndsAtOnce) {
  struct Case {
    const char* what;
    const char* command;  // none: the start-up job's refresh
    const char* args;
    std::size_t fetches;  // under way at once when the signal comes
    int signal;
  } cases[] = {
      {"start-up refresh, SIGTERM", nullptr, nullptr, 5, SIGTERM},
      {"start-up refresh, SIGINT", nullptr, nullptr, 5, SIGINT},
      {"refresh-all command, SIGTERM", "sync_all_feeds", R"({"progress":{"__channel":1}})", 5, SIGTERM},
      {"one feed's refresh, SIGTERM", "refresh_feed", R"({"id":"1"})", 1, SIGTERM},
      {"one feed's logo, SIGTERM", "refresh_feed_logo", R"({"feedId":"1"})", 1, SIGTERM},
  };
  const int feeds = 2000;
  const std::string earlier_error = "HTTP status server error (503 Service Unavailable)";
  const std::string earlier_fetch = "2024-05-01T08:00:00+02:00";
  for (const auto& c : cases) {
    StalledServer stalled;
    HeadlessProcess app;
    app.stop();
    auto set_auto_sync = [&](bool on) {
      auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
      cv::settings::ensure_settings_table(db);
      cv::settings::set_setting(db, "sync", "auto_sync_on_startup", on ? "true" : "false");
    };
    set_auto_sync(c.command == nullptr);
    {
      auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
      db.transaction([&] {
        for (int f = 0; f < feeds; ++f)
          db.execute("INSERT INTO feeds (id, title, url, site_url, last_fetched_at, last_fetch_error) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     f + 1, fmt::format("Feed {}", f), stalled.url(f), stalled.base(), earlier_fetch,
                     earlier_error);
      });
    }
    app.start();
    std::thread command;
    if (c.command) command = std::thread([&] { app.invoke(c.command, c.args); });
    // The first batch (or the one feed) is connected and waiting on the server.
    ASSERT_TRUE(wait_until([&] { return stalled.held() >= c.fetches; }, 20s))
        << c.what << ": the refresh never started";
    std::this_thread::sleep_for(200ms);
    expect_quit(app, c.signal, c.what);
    if (command.joinable()) command.join();
    expect_whole(app);
    {
      auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
      EXPECT_EQ(count(db, "SELECT COUNT(*) FROM feeds"), feeds) << c.what;
      EXPECT_EQ(count(db, "SELECT COUNT(*) FROM feeds WHERE last_logo_fetched_at IS NOT NULL"), 0)
          << c.what << ": a logo cut by quitting counts as fetched";
    }

    set_auto_sync(false);  // the next run leaves the feeds alone
    app.start();
    auto listed = app.invoke("get_feeds", json{{"input", {{"limit", feeds}}}}.dump());
    ASSERT_TRUE(listed && listed->status == 200) << c.what;
    const json list = json::parse(listed->body);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(feeds)) << c.what;
    int changed = 0;
    std::string first_changed;
    for (const auto& f : list) {
      if (f["last_fetch_error"] == earlier_error && f["last_fetched_at"] == earlier_fetch) continue;
      if (changed++ == 0) first_changed = f.dump();
    }
    EXPECT_EQ(changed, 0) << c.what << ": feeds whose record the quit changed, the first: " << first_changed;
  }
}

// AI calls wait on a service that never answers, or between the attempts at one that fails (the
// next attempt ten seconds away, the one after that a minute): quitting ends them all at once.
TEST(HeadlessQuit, SignalDuringAiCallsEndsAtOnce) {
  struct Case {
    const char* what;
    bool stalled;  // else every request is answered with status 500
  } cases[] = {
      {"AI calls on a stalled service", true},
      {"AI calls pausing before a retry", false},
  };
  const std::size_t calls = 3;
  for (const auto& c : cases) {
    StalledServer stalled;
    cv::testing::FakeChatServer failing;  // its script is empty: it answers 500
    cv::testing::ScopedEnv ai_base("CORVELLA_AI_BASE_URL", c.stalled ? stalled.base() : failing.base());
    HeadlessProcess app;
    json settings = {{"settings", cv::testing::ai_settings_json(true, cv::testing::kAiKey)}};
    auto set = app.invoke("update_ai_settings", settings.dump());
    ASSERT_TRUE(set && set->status == 200) << c.what;
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < calls; ++i)
      runs.emplace_back([&app, i] {
        json params = {
            {"params", {{"task", "summarize"}, {"content", fmt::format("Article {} {}", i, std::string(200, 'x'))}}}};
        app.invoke("run_ai", params.dump());
      });
    auto under_way = [&] {
      if (c.stalled) return stalled.held() >= calls;
      const std::string console = app.console();
      std::size_t pausing = 0;
      for (std::size_t at = 0; (at = console.find("retrying in 10 seconds", at)) != std::string::npos; ++at)
        ++pausing;
      return pausing >= calls;
    };
    EXPECT_TRUE(wait_until(under_way, 30s)) << c.what << ": the calls never got under way";
    std::this_thread::sleep_for(200ms);
    expect_quit(app, SIGTERM, c.what);
    for (auto& t : runs) t.join();
  }
}

TEST(HeadlessQuit, SignalDuringLargeImportEndsAtOnce) {
  struct Case {
    const char* what;
    int outlines;
    bool inserting;  // signalled while the inserts are held, else once the fetches are under way
  } cases[] = {
      // Long enough to insert that the program, let go as the signal is sent, is still among its
      // batches when it sees it.
      {"import, while inserting", 200000, true},
      {"import, while fetching", 20000, false},
  };
  for (const auto& c : cases) {
    // Each outline's feed is answered, slowly, so that the import is long under way and writing.
    cv::testing::LoopbackServer site;
    std::atomic<int> asked{0};
    site.server.Get(R"(/feed/(\d+)\.xml)", [&](const httplib::Request& req, httplib::Response& res) {
      ++asked;
      std::this_thread::sleep_for(300ms);
      std::string n = req.matches[1];
      res.set_content("<rss version=\"2.0\"><channel><title>Feed " + n + "</title><item><title>Item</title><link>http://127.0.0.1/" +
                          n + "/1</link><description>Text</description></item></channel></rss>",
                      "application/rss+xml");
    });
    site.start();

    std::string opml = "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>Many</title></head><body>";
    for (int i = 0; i < c.outlines; ++i)
      opml += fmt::format("<outline type=\"rss\" text=\"Feed {0}\" title=\"Feed {0}\" xmlUrl=\"{1}\"/>", i,
                          site.url(fmt::format("/feed/{}.xml", i)));
    opml += "</body></opml>";

    HeadlessProcess app;
    // The test's own connection holds the database's exclusive lock, so the inserts wait on it
    // (the program waits for a busy database) until the signal is sent: the signal lands while
    // they are under way, however fast they would go.
    std::optional<cv::sqlite::Database> holder;
    if (c.inserting) {
      holder.emplace(cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db"));
      holder->exec_batch("BEGIN EXCLUSIVE");
    }
    std::thread import([&] { app.invoke("import_opml", json{{"input", {{"content", opml}}}}.dump()); });
    const std::string started = fmt::format("Starting import of {} feeds", c.outlines);
    ASSERT_TRUE(wait_until([&] { return app.console().find(started) != std::string::npos; }, 60s))
        << c.what << ": the import never started";
    if (!c.inserting) wait_until([&] { return asked >= 40; }, 5s);
    const std::size_t logged = app.console().size();
    cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, c.what, [&] {
      if (holder) holder->exec_batch("ROLLBACK");
    });
    import.join();
    holder.reset();
    expect_whole(app);
    if (c.inserting) {
      EXPECT_NE(app.console().find("[OPML] Import stopped after", logged), std::string::npos)
          << c.what << ": the import did not stop between its batches";
      auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
      const auto stored = count(db, "SELECT COUNT(*) FROM feeds");
      std::printf("  %s: %lld of %d outlines stored\n", c.what, static_cast<long long>(stored), c.outlines);
      std::fflush(stdout);
      EXPECT_LT(stored, c.outlines) << c.what << ": the signal came after the inserts";
      EXPECT_EQ(asked, 0) << c.what << ": fetches began while quitting";
    }
  }
}

}  // namespace

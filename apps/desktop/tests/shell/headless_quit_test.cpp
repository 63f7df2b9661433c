// The program asked to quit while its longest work runs (a refresh of thousands of feeds whose
// server never answers, an import of many thousand outlines): its work stops, so that it ends by
// the clean shutdown rather than by the forced exit after the quit wait, with status 0, and
// leaves a whole database.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/settings_store.hpp"
#include "platform/sqlite.hpp"
#include "support/clean_quit.hpp"
#include "support/headless_process.hpp"
#include "support/loopback_server.hpp"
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

TEST(HeadlessQuit, SignalDuringRefreshOfStalledFeedsEndsAtOnce) {
  struct Case {
    const char* what;
    bool at_start_up;  // the start-up job's refresh, else the refresh-all command
    int signal;
  } cases[] = {
      {"start-up refresh, SIGTERM", true, SIGTERM},
      {"start-up refresh, SIGINT", true, SIGINT},
      {"refresh-all command, SIGTERM", false, SIGTERM},
  };
  const int feeds = 2000;
  for (const auto& c : cases) {
    StalledServer stalled;
    HeadlessProcess app;
    app.stop();
    {
      auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
      cv::settings::ensure_settings_table(db);
      cv::settings::set_setting(db, "sync", "auto_sync_on_startup", c.at_start_up ? "true" : "false");
      db.transaction([&] {
        for (int f = 0; f < feeds; ++f)
          db.execute("INSERT INTO feeds (title, url) VALUES (?1, ?2)", fmt::format("Feed {}", f), stalled.url(f));
      });
    }
    app.start();
    std::thread refresh;
    if (!c.at_start_up)
      refresh = std::thread([&] { app.invoke("sync_all_feeds", R"({"progress":{"__channel":1}})"); });
    // The first batch is connected and waiting on the server.
    ASSERT_TRUE(wait_until([&] { return stalled.held() >= 5; }, 20s)) << c.what << ": the refresh never started";
    std::this_thread::sleep_for(200ms);
    expect_quit(app, c.signal, c.what);
    if (refresh.joinable()) refresh.join();
    expect_whole(app);
    auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM feeds"), feeds) << c.what;
  }
}

TEST(HeadlessQuit, SignalDuringLargeImportEndsAtOnce) {
  struct Case {
    const char* what;
    int outlines;
    bool inserting;  // signalled as the inserts begin, else once the fetches are under way
  } cases[] = {
      // Long enough to insert that the signal lands among its batches on any machine.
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
    std::thread import([&] { app.invoke("import_opml", json{{"input", {{"content", opml}}}}.dump()); });
    const std::string started = fmt::format("Starting import of {} feeds", c.outlines);
    ASSERT_TRUE(wait_until([&] { return app.console().find(started) != std::string::npos; }, 60s))
        << c.what << ": the import never started";
    if (!c.inserting) wait_until([&] { return asked >= 40; }, 5s);
    expect_quit(app, SIGTERM, c.what);
    import.join();
    expect_whole(app);
    if (c.inserting) {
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

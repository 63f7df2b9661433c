/*
 * Runs the article cleanup against a real database and image folder and checks which rows and
 * files are gone afterwards. The tests insert articles of chosen ages under feed 1, put files in
 * the image folder, then start the cleanup through its command or by calling it directly. They
 * compare the returned counts with what is left. Ages are taken back from the present, because the
 * cleanup is given a retention period but no "now".
 */
#include "articles/cleanup.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "articles/article_images.hpp"
#include "platform/file_write.hpp"
#include "support/article_fixture.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A period of 0 days turns the cutoff function into a plain formatter, so the stored creation
// times have exactly the form of the cutoff they are judged by.
std::string utc_text(std::int64_t seconds_ago) {
  return cv::cleanup_cutoff_text(std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago), 0);
}

// The parent folders come first because opening a stream does not create them. The file holds
// exactly `bytes` characters, which the size totals below add up.
void touch(const fs::path& p, std::size_t bytes = 3) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

}  // namespace

struct Cleanup : cv::testing::ArticleFixture {
  Cleanup() { add_feed(1); }
  std::int64_t count(const char* sql_text) {
    return sql([&](cv::sqlite::Database& db) { return db.query_row(sql_text, [](auto& st) { return st.get_int64(0); }); });
  }
  void asset(std::int64_t article, const std::string& url, const std::string& local) {
    sql([&](cv::sqlite::Database& db) {
      db.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (?1, ?2, ?3, 'image')",
                 article, url, local);
    });
  }
};

TEST(CleanupCutoff, UtcTextAndClampedRange) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1773540000));  // 2026-03-15 02:00:00 UTC
  // The 900 milliseconds are dropped, not rounded up to 02:00:01. Thirty days back from 15 March
  // crosses a February of 28 days: 15 days to 28 February, 15 more to the 13th.
  EXPECT_EQ(cv::cleanup_cutoff_text(t + std::chrono::milliseconds(900), 30), "2026-02-13 02:00:00");
  // A negative period moves the cutoff into the future, here by one day.
  EXPECT_EQ(cv::cleanup_cutoff_text(t, -1), "2026-03-16 02:00:00");
  // Some 5.9 million years back would not fit a four-digit year, so the result stops at the first
  // or last date this text form can hold.
  EXPECT_EQ(cv::cleanup_cutoff_text(t, INT32_MAX), "0000-01-01 00:00:00");
  EXPECT_EQ(cv::cleanup_cutoff_text(t, INT32_MIN), "9999-12-31 23:59:59");
}

TEST_F(Cleanup, KeepRules) {
  const std::int64_t day = 86400;
  // Time passing during the test only makes articles older. One second past the cutoff therefore
  // stays past it, while the case just inside needs its five seconds of slack for a slow run.
  struct Case {
    const char* what;
    std::int64_t age_seconds;
    bool favorite;
    bool highlighted;
    bool deleted;
  } cases[] = {
      {"old", 40 * day, false, false, true},
      {"a second past the cutoff", 30 * day + 1, false, false, true},
      {"just inside the period", 30 * day - 5, false, false, false},
      {"recent", 2 * day, false, false, false},
      {"old favourite", 400 * day, true, false, false},
      {"old highlighted", 400 * day, false, true, false},
  };
  // The cases get the ids 101 to 106 in their order. The check after the cleanup restarts from 100
  // to find the same rows.
  std::int64_t id = 100;
  for (const auto& c : cases) {
    add_article({.id = ++id, .feed_id = 1, .created_at = utc_text(c.age_seconds), .is_favorite = c.favorite});
    if (c.highlighted)
      sql([&](cv::sqlite::Database& db) {
        db.execute("INSERT INTO highlights (id, article_id, text, start_offset, end_offset) VALUES (?1, ?1, 't', 0, 1)", id);
      });
  }
  auto stats = ok("get_cleanup_stats", json::object());
  EXPECT_EQ(stats.dump(), R"({"retention_days":30,"articles_to_delete":2,"total_articles":6,"total_assets_size_bytes":0})");
  // A null period acts like the absent one above: 30 days, and the same two articles that the
  // statistics announced.
  auto result = ok("run_cleanup", {{"retentionDays", nullptr}});
  EXPECT_EQ(result.dump(), R"({"articles_deleted":2,"assets_deleted":0,"orphaned_files_deleted":0})");
  id = 100;
  for (const auto& c : cases) {
    bool present = sql([&](cv::sqlite::Database& db) {
      return db.query_row("SELECT COUNT(*) FROM articles WHERE id = ?1", [](auto& st) { return st.get_int64(0); }, ++id);
    });
    EXPECT_EQ(!present, c.deleted) << c.what;
  }

  // Period 0 takes everything created before this second that is neither favourite nor highlighted.
  EXPECT_EQ(ok("get_cleanup_stats", {{"retentionDays", 0}})["articles_to_delete"], 2);
  // With the cutoff a day ahead, age protects nothing: the "just inside" and "recent" articles go,
  // and the favourite and the highlighted one are the two left.
  EXPECT_EQ(ok("run_cleanup", {{"retentionDays", -1}})["articles_deleted"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles"), 2);
  // A number written as a string is refused, not converted.
  EXPECT_NE(err("run_cleanup", {{"retentionDays", "30"}}).find("invalid args `retentionDays`"), std::string::npos);
}

TEST_F(Cleanup, FilesOfDeletedArticlesAndOrphansGoKeptFilesStay) {
  const auto old = utc_text(100 * 86400);
  add_article({.id = 1, .feed_id = 1, .created_at = old});
  add_article({.id = 2, .feed_id = 1, .created_at = old, .is_favorite = true});
  // Of article 1's four rows only the first names a file present in the image folder. The others
  // cover a file already gone, an empty path and a path that leads out of the folder.
  asset(1, "http://i/1.png", "1_aaaa.png");
  asset(1, "http://i/missing.png", "1_gone.png");
  asset(1, "http://i/pending.png", "");
  asset(1, "http://i/evil.png", "../outside.txt");
  asset(2, "http://i/2.png", "2_bbbb.png");
  const auto& img = state.images_dir;
  touch(img / "1_aaaa.png");
  touch(img / "2_bbbb.png", 10);
  touch(img / "stray.jpg");
  touch(img / "sub" / "inner.png");
  touch(state.logos_dir / "feed_1_x.png");
  touch(dir.path() / "assets" / "outside.txt");
  // A scan that followed the link would reach inner.png by a second way.
  fs::create_symlink(img / "sub", img / "link-to-sub");

  // 1_aaaa.png, 2_bbbb.png and stray.jpg, 16 bytes in all. The file in the subfolder is not
  // counted, directly or through the link.
  EXPECT_EQ(ok("get_cleanup_stats", json::object())["total_assets_size_bytes"], 3 + 10 + 3);
  auto r = cv::cleanup_old_articles(state, std::nullopt);
  EXPECT_EQ(r.articles_deleted, 1);
  // This counts files removed, not rows: all four rows of article 1 go, but only 1_aaaa.png was
  // there to delete.
  EXPECT_EQ(r.assets_deleted, 1);
  EXPECT_EQ(r.orphaned_files_deleted, 1);  // stray.jpg
  EXPECT_FALSE(fs::exists(img / "1_aaaa.png"));
  EXPECT_FALSE(fs::exists(img / "stray.jpg"));
  EXPECT_TRUE(fs::exists(img / "2_bbbb.png"));
  EXPECT_TRUE(fs::exists(img / "sub" / "inner.png"));
  EXPECT_TRUE(fs::exists(state.logos_dir / "feed_1_x.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "assets" / "outside.txt"));
  // The row left is that of the favourite, article 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM article_assets"), 1);

  // Nothing selected: only the orphan scan runs.
  touch(img / "late.gif");
  r = cv::cleanup_old_articles(state, 30);
  EXPECT_EQ(r.articles_deleted, 0);
  EXPECT_EQ(r.orphaned_files_deleted, 1);

  // A missing image folder is no error.
  fs::remove_all(img);
  EXPECT_EQ(cv::cleanup_old_articles(state, 30).orphaned_files_deleted, 0);
  EXPECT_EQ(ok("get_cleanup_stats", json::object())["total_assets_size_bytes"], 0);
}

// A download writes its image under a hidden ".NAME.RANDOM.part" name until it is complete. The
// orphan scan leaves the file of one running here, however old it looks, and a young one that
// another process may be writing; an old one no download writes goes like any orphan.
TEST_F(Cleanup, PartialImagesOfRunningDownloadsStay) {
  const auto& img = state.images_dir;
  const auto aged = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::create_directories(img);
  cv::files::PendingFile running(img / ".7_abc.png.11.part", true);
  ASSERT_TRUE(running.write("PNG"));
  // The time is set after the write, which would otherwise make the file look new again.
  fs::last_write_time(img / ".7_abc.png.11.part", aged);
  EXPECT_TRUE(cv::files::is_pending(img / ".7_abc.png.11.part"));
  struct Case {
    const char* name;
    bool aged, kept;
  } cases[] = {
      {".7_abc.png.12.part", false, true},
      {".7_abc.png.13.part", true, false},
      {"7_abc.png.part", false, false},  // not hidden: no download's
      {".7_abc.png", false, false},
      {".part", false, false},
  };
  for (const auto& c : cases) {
    touch(img / c.name);
    if (c.aged) fs::last_write_time(img / c.name, aged);
  }
  // All but the young .12 file among the cases. The running download's file is not in the count
  // either.
  EXPECT_EQ(cv::cleanup_old_articles(state, 30).orphaned_files_deleted, 4);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(img / c.name), c.kept) << c.name;
  // The rename would fail if the scan had taken the file. Once it is done, the old name no longer
  // counts as pending.
  EXPECT_NO_THROW(running.rename_to(img / "7_abc.png"));
  EXPECT_FALSE(cv::files::is_pending(img / ".7_abc.png.11.part"));
}

TEST_F(Cleanup, ManyArticlesAreDeletedInOneRun) {
  const auto old = utc_text(100 * 86400);
  sql([&](cv::sqlite::Database& db) {
    // One transaction for all the inserts spares a commit to disk for each row.
    db.transaction([&] {
      for (int i = 1; i <= 1234; ++i)
        db.execute("INSERT INTO articles (id, feed_id, title, url, created_at) VALUES (?1, 1, 't', 'u', ?2)", i, old);
    });
  });
  EXPECT_EQ(cv::cleanup_old_articles(state, 30).articles_deleted, 1234);
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles"), 0);
}

/*
 * Runs the schema set-up against real SQLite files in temporary folders. It covers a new database,
 * a second run over a filled one, an early layout with rows in it, and a file that is no database.
 * Opening and applying the schema are separate steps, and the tests call them in that order.
 * Results are read back through SQLite's own catalogue and through counts, so they show what is
 * stored in the file.
 */
#include "app/db.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using cv::sqlite::Database;

// Lists the column names in table order, so comparing two results also compares the order. The
// table name is pasted into the SQL and has to be a plain literal. An unknown table gives an empty
// list, not an error.
std::vector<std::string> columns(Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

// Expects a query that yields a row with an integer first; the COUNT(*) queries used here do so
// even when nothing matches.
std::int64_t count(Database& db, const std::string& sql) {
  return db.query_row(sql, [](auto& s) { return s.get_int64(0); });
}

TEST(Schema, NewDatabaseGetsEveryTableIndexAndDefaultRow) {
  cv::testing::TempDir dir;
  auto db = cv::db::open_database(dir.path());
  cv::db::apply_schema(db);
  // open_database is given the folder and picks the file name sqlite.db itself.
  EXPECT_TRUE(std::filesystem::exists(dir / "sqlite.db"));

  EXPECT_EQ(columns(db, "feeds"),
            (std::vector<std::string>{"id", "title", "url", "site_url", "category", "last_fetched_at",
                                      "created_at", "custom_title", "last_fetch_error", "logo_path",
                                      "last_logo_fetched_at", "updated_at", "is_pinned", "notes",
                                      "logo_url"}));
  EXPECT_EQ(columns(db, "articles"),
            (std::vector<std::string>{"id", "feed_id", "title", "url", "author", "published_at",
                                      "fetched_at", "content_html", "summary", "is_read", "created_at",
                                      "is_favorite", "enclosure_url", "enclosure_type", "content_source",
                                      "updated_at", "read_at", "favorited_at", "fetch_misses",
                                      "fetch_missed_at"}));
  EXPECT_EQ(columns(db, "highlights").back(), "updated_at");
  EXPECT_EQ(columns(db, "reading_sessions").back(), "session_id");
  // Counting just the listed names lets other tables, such as SQLite's internal ones, exist
  // without upsetting the result.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('feeds','articles','highlights','article_assets','reading_sessions','ai_cache',"
                      "'sync_config','sync_pending')"),
            8);
  // The sixteen of the tables, the one of the duplicate test, the three of the article list and
  // the one of the image lookups.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 21);
  // Settings are stored as text, so the default machine id is the string 0 and the switch below is
  // the word false.
  EXPECT_EQ(db.query_row("SELECT value FROM sync_config WHERE key = 'machine_id'",
                         [](auto& s) { return s.get_text(0); }),
            "0");
  EXPECT_EQ(db.query_row("SELECT value FROM sync_config WHERE key = 'sync_enabled'",
                         [](auto& s) { return s.get_text(0); }),
            "false");
  // New rows still get the timestamp default.
  db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 't', 'u')");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM feeds WHERE updated_at IS NOT NULL"), 1);
}

// Fills a database, closes it, and applies the schema again over the same file. The inner scope
// ends the first connection, so the second one sees only what reached the disk.
TEST(Schema, SecondRunChangesNothingAndCascadesDeletes) {
  cv::testing::TempDir dir;
  {
    auto db = cv::db::open_database(dir.path());
    cv::db::apply_schema(db);
    // A value other than the default 0 would reveal a second run that writes the default rows over
    // existing ones.
    db.execute("UPDATE sync_config SET value = '37' WHERE key = 'machine_id'");
    db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 'f', 'http://a')");
    db.execute("INSERT INTO articles (id, feed_id, title, url) VALUES (10, 1, 'a', 'http://a/1')");
    db.execute("INSERT INTO highlights (article_id, text, start_offset, end_offset) VALUES (10, 'x', 0, 1)");
    db.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (10, 'u', 'p', 'image')");
    db.execute("INSERT INTO reading_sessions (article_id) VALUES (10)");
  }
  auto db = cv::db::open_database(dir.path());
  auto before = columns(db, "feeds");
  cv::db::apply_schema(db);
  EXPECT_EQ(columns(db, "feeds"), before);
  // Still two rows: the defaults were not inserted a second time.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_config"), 2);
  EXPECT_EQ(db.query_row("SELECT value FROM sync_config WHERE key = 'machine_id'",
                         [](auto& s) { return s.get_text(0); }),
            "37");
  // One delete has to pass through two levels: the feed takes article 10 with it, and the article
  // takes its highlight, asset and reading session. SQLite enforces foreign keys per connection,
  // so this also shows that the reopened connection has them switched on.
  db.execute("DELETE FROM feeds WHERE id = 1");
  for (const char* t : {"articles", "highlights", "article_assets", "reading_sessions"})
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
}

// Builds an early layout by hand, with two feeds, one article and one highlight, then checks that
// the set-up adds what is absent without losing rows.
TEST(Schema, OlderDatabaseWithRowsIsBroughtUpToDate) {
  cv::testing::TempDir dir;
  {
    // Opens the file directly so that the old tables are in place before the code under test first
    // sees it.
    auto db = Database::open(dir / "sqlite.db");
    // The first layout: no later columns, a reading_history table, sync_config without its rows.
    db.exec_batch(R"SQL(
      CREATE TABLE feeds (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,
        url TEXT NOT NULL UNIQUE, site_url TEXT, last_fetched_at DATETIME,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE articles (id INTEGER PRIMARY KEY AUTOINCREMENT, feed_id INTEGER NOT NULL,
        title TEXT NOT NULL, url TEXT NOT NULL, author TEXT, published_at DATETIME,
        fetched_at DATETIME, content_html TEXT, summary TEXT, is_read BOOLEAN DEFAULT FALSE,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        FOREIGN KEY (feed_id) REFERENCES feeds(id) ON DELETE CASCADE);
      CREATE TABLE highlights (id INTEGER PRIMARY KEY AUTOINCREMENT, article_id INTEGER NOT NULL,
        text TEXT NOT NULL, context TEXT, start_offset INTEGER NOT NULL, end_offset INTEGER NOT NULL,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE reading_history (id INTEGER PRIMARY KEY, article_id INTEGER);
      INSERT INTO reading_history VALUES (1, 10);
      CREATE TABLE sync_config (key TEXT PRIMARY KEY, value TEXT NOT NULL,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
      INSERT INTO feeds (id, title, url) VALUES (1, 'f', 'http://a'), (2, 'g', 'http://b');
      INSERT INTO articles (id, feed_id, title, url) VALUES (10, 1, 'a', 'http://a/1');
      INSERT INTO highlights (article_id, text, start_offset, end_offset) VALUES (10, 'x', 0, 1);
    )SQL");
  }
  auto db = cv::db::open_database(dir.path());
  cv::db::apply_schema(db);

  auto feeds = columns(db, "feeds");
  auto articles = columns(db, "articles");
  // Only presence is checked here, not position, since an upgraded table may hold its columns in
  // another order than a new one.
  for (const char* c : {"category", "custom_title", "last_fetch_error", "logo_path", "updated_at",
                        "is_pinned", "notes", "logo_url"})
    EXPECT_NE(std::find(feeds.begin(), feeds.end(), c), feeds.end()) << c;
  for (const char* c : {"is_favorite", "content_source", "updated_at", "read_at", "favorited_at", "fetch_misses",
                        "fetch_missed_at"})
    EXPECT_NE(std::find(articles.begin(), articles.end(), c), articles.end()) << c;
  // The old table above has seven columns, so the upgrade has to add four.
  EXPECT_EQ(columns(db, "highlights").size(), 11u);

  // The rows that were there get a stamp and the column defaults.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM feeds WHERE updated_at IS NOT NULL AND category = 'article'"), 2);
  // The article was inserted without these columns, so the values must come from the upgrade: a
  // stamp, the source rss, zero misses and no time of a miss.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM articles WHERE updated_at IS NOT NULL AND content_source = 'rss' AND "
                      "fetch_misses = 0 AND fetch_missed_at IS NULL"),
            1);
  // The old history table goes even though it held a row.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'reading_history'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                      "('idx_articles_feed_published', 'idx_articles_unread_published', "
                      "'idx_articles_favorite_published')"),
            3);
  // The old sync_config existed but was empty, so the two default rows must be added to an
  // existing table as well, not just to a newly created one.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_config WHERE (key = 'machine_id' AND value = '0') OR "
                      "(key = 'sync_enabled' AND value = 'false')"),
            2);
  // Running again over the mended database keeps it as it is.
  cv::db::apply_schema(db);
  // Equal lists mean that the repeated run neither added a column twice nor changed their order.
  EXPECT_EQ(columns(db, "feeds"), feeds);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM feeds"), 2);
}

TEST(Schema, FileThatIsNoDatabaseFails) {
  cv::testing::TempDir dir;
  {
    // The file needs some content, because SQLite takes an empty file for a new database. Closing
    // it flushes the text before SQLite opens the file.
    std::FILE* f = std::fopen((dir / "sqlite.db").c_str(), "wb");
    std::fputs("this is not a database file at all, just some text of a fair length.......", f);
    std::fclose(f);
  }
  // Opening succeeds even on this file; the failure shows up once the schema is applied, which is
  // why just that call is expected to throw.
  auto db = cv::db::open_database(dir.path());
  EXPECT_THROW(cv::db::apply_schema(db), cv::sqlite::Error);
}

}  // namespace

#include "app/db.hpp"

#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace cv::db {
namespace {

constexpr const char* kTarget = "corvella::db";

constexpr const char* kBaseBatch = R"SQL(
CREATE TABLE IF NOT EXISTS feeds (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    url TEXT NOT NULL UNIQUE,
    site_url TEXT,
    category TEXT DEFAULT 'article',
    last_fetched_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS articles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    feed_id INTEGER NOT NULL,
    title TEXT NOT NULL,
    url TEXT NOT NULL,
    author TEXT,
    published_at DATETIME,
    fetched_at DATETIME,
    content_html TEXT,
    summary TEXT,
    is_read BOOLEAN DEFAULT FALSE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (feed_id) REFERENCES feeds(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS highlights (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    article_id INTEGER NOT NULL,
    text TEXT NOT NULL,
    context TEXT,
    color TEXT DEFAULT '#FFEB3B',
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (article_id) REFERENCES articles(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS article_assets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    article_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    local_path TEXT NOT NULL,
    type TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (article_id) REFERENCES articles(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_articles_feed_id ON articles(feed_id);
CREATE INDEX IF NOT EXISTS idx_articles_published_at ON articles(published_at);
CREATE INDEX IF NOT EXISTS idx_articles_is_read ON articles(is_read);
CREATE INDEX IF NOT EXISTS idx_highlights_article_id ON highlights(article_id);
CREATE INDEX IF NOT EXISTS idx_article_assets_article_id ON article_assets(article_id);
)SQL";

constexpr const char* kReadingSessionsBatch = R"SQL(
CREATE TABLE IF NOT EXISTS reading_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    article_id INTEGER NOT NULL,
    started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    ended_at DATETIME,
    duration_seconds INTEGER DEFAULT 0,
    raw_duration INTEGER DEFAULT 0,
    is_valid BOOLEAN DEFAULT FALSE,
    FOREIGN KEY (article_id) REFERENCES articles(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sessions_article ON reading_sessions(article_id);
CREATE INDEX IF NOT EXISTS idx_sessions_started ON reading_sessions(started_at);
)SQL";

constexpr const char* kAiCacheBatch = R"SQL(
CREATE TABLE IF NOT EXISTS ai_cache (
    cache_key TEXT PRIMARY KEY,
    task TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    model TEXT NOT NULL,
    result_json TEXT NOT NULL,
    tokens_used INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ai_cache_task ON ai_cache(task);
CREATE INDEX IF NOT EXISTS idx_ai_cache_content ON ai_cache(content_hash);
)SQL";

constexpr const char* kSyncConfigBatch = R"SQL(
CREATE TABLE IF NOT EXISTS sync_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO sync_config (key, value) VALUES ('machine_id', '0');
INSERT OR IGNORE INTO sync_config (key, value) VALUES ('sync_enabled', 'false');
)SQL";

constexpr const char* kSyncPendingBatch = R"SQL(
CREATE TABLE IF NOT EXISTS sync_pending (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    table_name TEXT NOT NULL,
    record_id INTEGER NOT NULL,
    operation TEXT NOT NULL,
    change_data TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    synced_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_sync_pending_table ON sync_pending(table_name);
CREATE INDEX IF NOT EXISTS idx_sync_pending_record ON sync_pending(record_id);
CREATE INDEX IF NOT EXISTS idx_sync_pending_synced ON sync_pending(synced_at);
)SQL";

struct Migration {
  const char* sql;
  const char* message;  // logged with the error when the statement fails
};

constexpr Migration kEarlyMigrations[] = {
    {"ALTER TABLE highlights ADD COLUMN color TEXT DEFAULT '#FFEB3B'",
     "Migration: highlights.color column check: {}"},
    {"ALTER TABLE articles ADD COLUMN is_favorite BOOLEAN DEFAULT FALSE",
     "Migration: articles.is_favorite column check: {}"},
    {"ALTER TABLE feeds ADD COLUMN category TEXT DEFAULT 'article'",
     "Migration: feeds.category column check: {}"},
    {"ALTER TABLE articles ADD COLUMN enclosure_url TEXT",
     "Migration: articles.enclosure_url column check: {}"},
    {"ALTER TABLE articles ADD COLUMN enclosure_type TEXT",
     "Migration: articles.enclosure_type column check: {}"},
    {"ALTER TABLE feeds ADD COLUMN custom_title TEXT", "Migration: feeds.custom_title column check: {}"},
    {"ALTER TABLE highlights ADD COLUMN prefix TEXT", "Migration: highlights.prefix column check: {}"},
    {"ALTER TABLE highlights ADD COLUMN suffix TEXT", "Migration: highlights.suffix column check: {}"},
    {"ALTER TABLE feeds ADD COLUMN last_fetch_error TEXT",
     "Migration: feeds.last_fetch_error column check: {}"},
    {"ALTER TABLE feeds ADD COLUMN logo_path TEXT", "Migration: feeds.logo_path column check: {}"},
    {"ALTER TABLE feeds ADD COLUMN last_logo_fetched_at DATETIME",
     "Migration: feeds.last_logo_fetched_at column check: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_feeds_title ON feeds(title)",
     "Migration: idx_feeds_title index check: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_feeds_custom_title ON feeds(custom_title)",
     "Migration: idx_feeds_custom_title index check: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_feeds_url ON feeds(url)", "Migration: idx_feeds_url index check: {}"},
    {"ALTER TABLE articles ADD COLUMN content_source TEXT DEFAULT 'rss'",
     "Migration: articles.content_source column check: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_articles_content_source ON articles(content_source)",
     "Migration: idx_articles_content_source index check: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_articles_url ON articles(url)",
     "Migration: idx_articles_url index check: {}"},
};

// A column whose default is CURRENT_TIMESTAMP can only be added to an empty table. On a table
// that already holds rows the column is added without the default and the existing rows are
// stamped, so older databases get the column the sync statements rely on.
struct TimestampMigration {
  const char* sql;
  const char* table;
  const char* column;
  const char* message;
};

constexpr TimestampMigration kUpdatedAtArticles = {
    "ALTER TABLE articles ADD COLUMN updated_at DATETIME DEFAULT CURRENT_TIMESTAMP", "articles",
    "updated_at", "Migration: articles.updated_at column check: {}"};
constexpr TimestampMigration kUpdatedAtFeeds = {
    "ALTER TABLE feeds ADD COLUMN updated_at DATETIME DEFAULT CURRENT_TIMESTAMP", "feeds", "updated_at",
    "Migration: feeds.updated_at column check: {}"};

constexpr Migration kLateMigrations[] = {
    {"ALTER TABLE articles ADD COLUMN read_at DATETIME", "Migration: articles.read_at column check: {}"},
    {"ALTER TABLE articles ADD COLUMN favorited_at DATETIME",
     "Migration: articles.favorited_at column check: {}"},
};
constexpr Migration kLastMigrations[] = {
    {"ALTER TABLE feeds ADD COLUMN is_pinned BOOLEAN DEFAULT FALSE",
     "Migration: feeds.is_pinned column check: {}"},
    {"ALTER TABLE feeds ADD COLUMN notes TEXT", "Migration: feeds.notes column check: {}"},
    {"ALTER TABLE feeds ADD COLUMN logo_url TEXT", "Migration: feeds.logo_url column check: {}"},
    {"ALTER TABLE highlights ADD COLUMN updated_at DATETIME",
     "Migration: highlights.updated_at column check: {}"},
    {"ALTER TABLE reading_sessions ADD COLUMN session_id TEXT",
     "Migration: reading_sessions.session_id column check: {}"},
    // Downloads of an article's page that never reached it, and when the last one ended: the
    // article is tried again, the prefetch at a pace these set.
    {"ALTER TABLE articles ADD COLUMN fetch_misses INTEGER DEFAULT 0",
     "Migration: articles.fetch_misses column check: {}"},
    {"ALTER TABLE articles ADD COLUMN fetch_missed_at DATETIME",
     "Migration: articles.fetch_missed_at column check: {}"},
};

// Indexes of the article list: one per filter it offers (a feed, unread, favourites), each giving
// the rows newest first so the list reads its 100 rows straight off the index instead of sorting
// every match. Equal publication times come by ascending id within a feed and among the unread,
// and by descending id among the favourites, as in the unfiltered list; `id` is therefore an
// explicit column ahead of the flags that the feed and unread indexes carry for the combined
// filters. The unread and favourite indexes hold only their own rows: marking an article read
// drops it from the first, and a new article (not yet a favourite) costs nothing in the second.
// Created when missing on every start, so existing databases gain them; a failure only costs
// speed and is logged like a migration.
constexpr Migration kArticleListIndexes[] = {
    {"CREATE INDEX IF NOT EXISTS idx_articles_feed_published ON articles(feed_id, published_at DESC, id, "
     "is_read, is_favorite)",
     "Index idx_articles_feed_published check: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_articles_unread_published ON articles(is_read, published_at DESC, id, "
     "is_favorite) WHERE is_read = FALSE",
     "Index idx_articles_unread_published check: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_articles_favorite_published ON articles(published_at) WHERE is_favorite = "
     "TRUE",
     "Index idx_articles_favorite_published check: {}"},
};

// An article's image rows are looked up by article and address, once for each image of its page;
// with the article's index alone each lookup walks all of the article's rows, so a gallery of
// thousands of images costs the square of their number, under the database lock. Created when
// missing on every start, like the list indexes.
constexpr Migration kImageLookupIndex = {
    "CREATE INDEX IF NOT EXISTS idx_article_assets_article_url ON article_assets(article_id, url)",
    "Index idx_article_assets_article_url check: {}"};

void run_single(sqlite::Database& db, const char* sql) { db.prepare(sql).exec(); }

void migrate(sqlite::Database& db, const Migration& m) {
  try {
    run_single(db, m.sql);
  } catch (const sqlite::Error& e) {
    LOG_DEBUG(kTarget, fmt::runtime(m.message), e.debug_text());
  }
}

bool has_column(sqlite::Database& db, const char* table, const char* column) {
  auto st = db.prepare(std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?1");
  st.bind(1, column);
  return st.step();
}

void migrate_timestamp(sqlite::Database& db, const TimestampMigration& m) {
  try {
    run_single(db, m.sql);
    return;
  } catch (const sqlite::Error& e) {
    LOG_DEBUG(kTarget, fmt::runtime(m.message), e.debug_text());
  }
  try {
    if (has_column(db, m.table, m.column)) return;
    // Both steps in one transaction: a column without its stamp never stays behind.
    db.transaction([&] {
      run_single(db, (std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " DATETIME")
                         .c_str());
      run_single(db, (std::string("UPDATE ") + m.table + " SET " + m.column + " = CURRENT_TIMESTAMP")
                         .c_str());
    });
  } catch (const sqlite::Error& e) {
    LOG_DEBUG(kTarget, fmt::runtime(m.message), e.debug_text());
  }
}

void fatal_batch(sqlite::Database& db, const char* sql, const char* message) {
  try {
    db.exec_batch(sql);
  } catch (const sqlite::Error& e) {
    LOG_ERROR(kTarget, fmt::runtime(message), e.debug_text());
    throw;
  }
}

}  // namespace

sqlite::Database open_database(const std::filesystem::path& data_dir) {
  auto db = sqlite::Database::open(data_dir / "sqlite.db");
  db.busy_timeout(5000);
  return db;
}

void apply_schema(sqlite::Database& db) {
  run_single(db, "PRAGMA foreign_keys = ON");
  db.exec_batch(kBaseBatch);
  for (const auto& m : kEarlyMigrations) migrate(db, m);
  try {
    run_single(db, "DROP TABLE IF EXISTS reading_history");
  } catch (const sqlite::Error&) {
  }
  fatal_batch(db, kReadingSessionsBatch, "Failed to create reading_sessions table: {}");
  fatal_batch(db, kAiCacheBatch, "Failed to create ai_cache table: {}");
  fatal_batch(db, kSyncConfigBatch, "Failed to create sync_config table: {}");
  migrate_timestamp(db, kUpdatedAtArticles);
  for (const auto& m : kLateMigrations) migrate(db, m);
  migrate_timestamp(db, kUpdatedAtFeeds);
  for (const auto& m : kLastMigrations) migrate(db, m);
  fatal_batch(db, kSyncPendingBatch, "Failed to create sync_pending table: {}");
  for (const auto& m : kArticleListIndexes) migrate(db, m);
  migrate(db, kImageLookupIndex);
}

}  // namespace cv::db

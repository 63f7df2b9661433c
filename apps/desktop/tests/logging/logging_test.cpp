#include "logging/logging_setup.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace fs = std::filesystem;
using cv::log::Level;

TEST(LogLevel, ParsesNamesCaseInsensitivelyWithoutTrimming) {
  struct Case { const char* text; Level want; } cases[] = {
      {"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"WARNING", Level::Warn}, {"Warn", Level::Warn},
      {"error", Level::Error}, {"verbose", Level::Info}, {"", Level::Info},       {" debug", Level::Info},
      {"info", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::log::parse_log_level(c.text), c.want) << c.text;
}

TEST(LogFormat, LayoutsAndCredentialStripping) {
  cv::log::Record r{Level::Info, "corvella::db", "/x/apps/desktop/src/db.cpp", 42, "opened",
                    std::chrono::system_clock::now(), 7};
  auto file = cv::log::format_file_line(r);
  EXPECT_NE(file.find("  INFO ThreadId(07) corvella::db: opened\n"), std::string::npos) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  auto console = cv::log::format_console_lines(r, false);
  EXPECT_TRUE(console.starts_with("  ")) << console;
  EXPECT_NE(console.find(" INFO corvella::db: opened\n    at src/db.cpp:42\n\n"), std::string::npos) << console;

  struct Case { const char* in; const char* out; } cases[] = {
      {"fetch https://bob:s3cret@example.com/feed?x=1 failed", "fetch https://example.com/feed?x=1 failed"},
      {"http://token@host:8080", "http://host:8080"},
      {"a http://x.org/p@q and ftp://u:p@h/", "a http://x.org/p@q and ftp://h/"},
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::log::strip_url_credentials(c.in), c.out);
}

TEST(LogConfig, ReadsDebugSettingsWithDefaults) {
  auto db = cv::sqlite::Database::open_memory();
  auto c = cv::log::read_log_config(db, "/data");  // no settings table yet
  EXPECT_EQ(c.log_dir, fs::path("/data/logs"));
  EXPECT_FALSE(c.file_logging);
  EXPECT_EQ(c.level, Level::Debug);
  db.exec_batch("CREATE TABLE settings (category TEXT, key TEXT, value TEXT)");
  db.exec_batch("INSERT INTO settings VALUES ('debug','enabled','TRUE'),('debug','log_path','mylogs'),"
                "('debug','log_level','verbose')");
  c = cv::log::read_log_config(db, "/data");
  EXPECT_FALSE(c.file_logging);  // only "1" and "true" turn it on
  EXPECT_EQ(c.log_dir, fs::path("/data/mylogs"));
  EXPECT_EQ(c.level, Level::Info);
  db.exec_batch("UPDATE settings SET value = 'true' WHERE key = 'enabled'");
  db.exec_batch("UPDATE settings SET value = '' WHERE key = 'log_path'");
  c = cv::log::read_log_config(db, "/data");
  EXPECT_TRUE(c.file_logging);
  EXPECT_EQ(c.log_dir, fs::path("/data/logs"));
}

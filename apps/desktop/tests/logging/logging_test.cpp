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


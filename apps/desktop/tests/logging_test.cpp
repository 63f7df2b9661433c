#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "logging/log_file.hpp"
#include "logging/log_filter.hpp"
#include "logging/logging_commands.hpp"
#include "logging/logging_setup.hpp"

namespace fs = std::filesystem;
using cv::log::Filter;
using cv::log::Level;

namespace {
fs::path temp_dir(const char* name) {
  auto d = fs::temp_directory_path() / fmt::format("corvella-{}-{}", name, ::getpid());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(LogLevel, ParsesNamesCaseInsensitivelyWithoutTrimming) {
  struct Case { const char* text; Level want; } cases[] = {
      {"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"WARNING", Level::Warn}, {"Warn", Level::Warn},
      {"error", Level::Error}, {"verbose", Level::Info}, {"", Level::Info},       {" debug", Level::Info},
      {"info", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::log::parse_log_level(c.text), c.want) << c.text;
}

TEST(LogFilter, ChoosesEnvironmentOrFallback) {
  struct Case { const char* env; std::string text; } cases[] = {
      {nullptr, "corvella=debug,info"},
      {"corvella=trace", "corvella=trace"},
      {"corvella=loud", "corvella=debug,info"},     // bad level: fallback
      {"corvella", "corvella=debug,info"},          // bare target is no directive
      {"", ""},                                     // set but empty: nothing passes
      {"warn,,corvella::db=trace", "corvella::db=trace,warn"},
      {"\xff", "corvella=debug,info"},              // not UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::choose(c.env, Level::Debug).text(), c.text) << (c.env ? c.env : "(unset)");
  EXPECT_EQ(Filter::choose(nullptr, Level::Warn).text(), "corvella=warn,info");
}

TEST(LogFilter, MostSpecificDirectiveDecides) {
  auto f = *Filter::parse_strict("corvella=debug,corvella::db=error,info");
  EXPECT_TRUE(f.passes("corvella", Level::Debug));
  EXPECT_FALSE(f.passes("corvella", Level::Trace));
  EXPECT_TRUE(f.passes("corvella::rss", Level::Debug));
  EXPECT_TRUE(f.passes("corvellax", Level::Debug));  // a plain prefix test
  EXPECT_FALSE(f.passes("corvella::db", Level::Warn));
  EXPECT_TRUE(f.passes("corvella::db", Level::Error));
  EXPECT_TRUE(f.passes("hyper", Level::Info));
  EXPECT_FALSE(f.passes("hyper", Level::Debug));

  auto only = *Filter::parse_strict("corvella=trace");
  EXPECT_TRUE(only.passes("corvella::db", Level::Trace));
  EXPECT_FALSE(only.passes("hyper", Level::Error));  // no catch-all directive
  EXPECT_FALSE(Filter().passes("corvella", Level::Error));
}

TEST(LogFile, PrunesToThirteenByCreationTime) {
  auto dir = temp_dir("prune");
  std::vector<std::string> names;
  for (int i = 1; i <= 14; ++i) names.push_back(fmt::format("corvella.2020-01-{:02}.log", i));
  names.push_back("corvella-notes.log");  // newest, and counted
  for (const auto& n : names) {
    std::ofstream(dir / n) << "x";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::ofstream(dir / "other.log") << "x";
  std::ofstream(dir / "corvella.txt") << "x";
  fs::create_directory(dir / "corvella.dir.log");  // not a regular file

  cv::log::prune_log_files(dir, "corvella", "log", 14);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(fs::exists(dir / names[i])) << names[i];
  for (std::size_t i = 2; i < names.size(); ++i) EXPECT_TRUE(fs::exists(dir / names[i])) << names[i];
  EXPECT_TRUE(fs::exists(dir / "other.log"));
  EXPECT_TRUE(fs::exists(dir / "corvella.txt"));
  EXPECT_TRUE(fs::exists(dir / "corvella.dir.log"));
  fs::remove_all(dir);
}

TEST(LogFile, RollsOverAtUtcMidnightAndPrunes) {
  auto dir = temp_dir("roll");
  for (int i = 1; i <= 13; ++i) {
    std::ofstream(dir / fmt::format("corvella.2020-01-{:02}.log", i)) << "old";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  using namespace std::chrono;
  // 2026-05-14 23:59:59 UTC
  sys_seconds t{seconds{1778803199}};
  {
    cv::log::RollingFileWriter w(dir, "corvella", "log", 14, [&] { return system_clock::time_point(t); });
    EXPECT_EQ(w.current_file().filename(), "corvella.2026-05-14.log");
    EXPECT_TRUE(fs::exists(dir / "corvella.2020-01-01.log"));  // 13 old + current = 14
    w.write("before\n");
    t += seconds{1};
    w.write("after\n");
    EXPECT_EQ(w.current_file().filename(), "corvella.2026-05-15.log");
    w.flush();
  }
  EXPECT_EQ(slurp(dir / "corvella.2026-05-14.log"), "before\n");
  EXPECT_EQ(slurp(dir / "corvella.2026-05-15.log"), "after\n");
  EXPECT_FALSE(fs::exists(dir / "corvella.2020-01-01.log"));  // pruned at the switch
  EXPECT_TRUE(fs::exists(dir / "corvella.2020-01-02.log"));
  fs::remove_all(dir);
}

TEST(LogFile, BackgroundWriterWritesInOrderAndStops) {
  auto dir = temp_dir("bg");
  auto w = std::make_unique<cv::log::RollingFileWriter>(dir, "corvella", "log", 14);
  auto path = w->current_file();
  cv::log::BackgroundWriter bg(std::move(w));
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(bg.push(fmt::format("{}\n", i)));
  bg.flush();
  std::string want;
  for (int i = 0; i < 1000; ++i) want += fmt::format("{}\n", i);
  EXPECT_EQ(slurp(path), want);
  bg.stop();
  EXPECT_FALSE(bg.push("late\n"));
  fs::remove_all(dir);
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

TEST(WriteLog, MapsLevelsAndEscapesPageText) {
  struct Seen { Level level; std::string target, message; };
  std::vector<Seen> seen;
  auto all = Filter::parse_lenient("trace");
  cv::log::detail::set_test_sink([&](const cv::log::Record& r) {
    seen.push_back({r.level, std::string(r.target), std::string(r.message)});
  }, &all);
  cv::AppState state;
  struct Case { const char* level; Level want; } cases[] = {
      {"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info}, {"debug", Level::Debug},
      {"ERROR", Level::Info},  {"trace", Level::Info}, {"warning", Level::Info}, {"", Level::Info},
  };
  for (const auto& c : cases) {
    cv::cmd::Reply reply{};
    cv::cmd::invoke(state, "write_log", {{"level", c.level}, {"component", "App"}, {"message", "hi"}},
                    [&](cv::cmd::Reply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().level, c.want) << c.level;
    EXPECT_EQ(seen.back().target, "corvella::logging");
    EXPECT_EQ(seen.back().message, "[Frontend::App] hi");
  }
  cv::cmd::invoke(state, "write_log", {{"level", "info"}, {"component", ""}, {"message", "a\r\nb\x1b[2J"}},
                  [](cv::cmd::Reply) {});
  EXPECT_EQ(seen.back().message, "[Frontend::] a\\r\\nb\\u{1b}[2J");
  cv::log::detail::set_test_sink({});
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

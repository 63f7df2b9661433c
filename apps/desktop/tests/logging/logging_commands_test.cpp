#include "logging/logging_commands.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "logging/log_filter.hpp"
#include "logging/logging_setup.hpp"

using cv::log::Filter;
using cv::log::Level;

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

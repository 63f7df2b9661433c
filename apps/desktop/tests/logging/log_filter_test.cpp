#include "logging/log_filter.hpp"

#include <gtest/gtest.h>

using cv::log::Filter;
using cv::log::Level;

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

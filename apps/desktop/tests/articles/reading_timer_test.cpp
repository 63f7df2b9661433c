/*
 * Checks how reading sessions are recorded and how their seconds are summed by day, week, month
 * and in total. The first test takes one session through the start, update and end commands on the
 * real clock. The second inserts rows with fixed start times and hands the statistics their "now",
 * under a fixed time zone, so that every day border is known.
 */
#include "articles/reading_timer.hpp"

#include <gtest/gtest.h>

#include "support/article_fixture.hpp"
#include "support/scoped_env.hpp"

using nlohmann::json;

struct Reading : cv::testing::ArticleFixture {
  Reading() {
    add_feed(1);
    add_article({.id = 10, .feed_id = 1});
    add_article({.id = 11, .feed_id = 1});
  }
  // No end time is set here, yet the valid rows count in the sums: the flag decides, so passing
  // false is enough to leave a session out.
  void session(std::int64_t id, std::int64_t article, const char* started, std::int64_t seconds, bool valid = true) {
    sql([&](cv::sqlite::Database& db) {
      db.execute("INSERT INTO reading_sessions (id, article_id, started_at, duration_seconds, is_valid) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)",
                 id, article, started, seconds, valid);
    });
  }
};

TEST_F(Reading, SessionLifecycleThroughCommands) {
  // With no sessions the sums are zeros and the calendar an empty list, never null.
  auto stats = ok("get_reading_stats", json::object());
  EXPECT_EQ(stats.dump(), R"({"today_seconds":0,"week_seconds":0,"month_seconds":0,"total_seconds":0,"total_articles":0,"calendar":[]})");

  auto id = ok("start_reading_session", {{"articleId", "10"}});
  ASSERT_TRUE(id.is_string());
  // Reads the row afresh at each call, so the same lambda shows it before and after the end. The
  // first value is 1 while the session is open.
  auto row = [&] {
    return sql([&](cv::sqlite::Database& db) {
      return db.query_row("SELECT ended_at IS NULL, duration_seconds, raw_duration, is_valid FROM reading_sessions WHERE id = ?1",
                          [](auto& st) { return std::tuple(st.get_int64(0), st.get_int64(1), st.get_int64(2), st.get_int64(3)); },
                          static_cast<std::int64_t>(std::stoll(id.get<std::string>())));
    });
  };
  EXPECT_EQ(row(), std::tuple(std::int64_t{1}, std::int64_t{0}, std::int64_t{0}, std::int64_t{0}));
  EXPECT_TRUE(ok("update_reading_session", {{"sessionId", id}, {"duration", 5}}).is_null());
  EXPECT_EQ(ok("get_reading_stats", json::object())["total_seconds"], 0);  // not ended: not counted
  // The final duration replaces the 5 seconds of the update and is not added to them. The raw
  // duration is kept apart and does not enter the statistics.
  EXPECT_TRUE(ok("end_reading_session", {{"sessionId", id}, {"duration", 1}, {"rawDuration", 9}, {"isValid", true}}).is_null());
  EXPECT_EQ(row(), std::tuple(std::int64_t{0}, std::int64_t{1}, std::int64_t{9}, std::int64_t{1}));
  stats = ok("get_reading_stats", json::object());
  EXPECT_EQ(stats["today_seconds"], 1);
  EXPECT_EQ(stats["total_articles"], 1);
  ASSERT_EQ(stats["calendar"].size(), 1u);

  EXPECT_EQ(err("start_reading_session", {{"articleId", "abc"}}), "Invalid article ID: invalid digit found in string");
  EXPECT_EQ(err("start_reading_session", {{"articleId", "99"}}), "FOREIGN KEY constraint failed");
  EXPECT_EQ(err("update_reading_session", {{"sessionId", ""}, {"duration", 1}}),
            "Invalid session ID: cannot parse integer from empty string");
  // Ending a session that does not exist is no error.
  EXPECT_TRUE(ok("end_reading_session", {{"sessionId", "5"}, {"duration", 1}, {"rawDuration", 1}, {"isValid", false}}).is_null());
  EXPECT_FALSE(call("update_reading_session", {{"sessionId", "5"}, {"duration", 1.5}}).ok);
}

TEST_F(Reading, StatisticsCountLocalDaysAndSevenDayWeeks) {
  cv::testing::ScopedTz tz("Asia/Shanghai");  // UTC+8, no daylight saving
  // "Now" is Sunday 2026-03-15 10:00 local (02:00 UTC).
  const char* now = "2026-03-15 02:00:00";
  session(1, 10, "2026-03-15T00:30:00+08:00", 10);     // today local (the previous day in UTC)
  session(2, 10, "2026-03-14T23:00:00+08:00", 20);     // Saturday: last week
  session(3, 11, "2026-03-08T12:00:00+08:00", 40);     // the Sunday a week before: last week
  session(4, 11, "2026-03-01T12:00:00+08:00", 80);     // same month
  session(5, 11, "2026-02-28T23:59:59+08:00", 160);    // previous month
  session(6, 11, "2026-03-15T09:00:00+08:00", 320, false);  // not valid
  session(7, 10, "2025-03-14T12:00:00+08:00", 640);    // beyond the calendar's year
  session(8, 10, "2026-03-15T01:00:00+00:00", 5);      // 09:00 local on the 15th, written in UTC

  auto s = sql([&](cv::sqlite::Database& db) { return cv::get_reading_stats(db, now); });
  // Sessions 1 and 8, 10 + 5. Both fall on the 15th in local time, although session 1 began at
  // 16:30 UTC on the 14th; the 320 seconds of the invalid session are left out.
  EXPECT_EQ(s.today_seconds, 15);
  // Weeks begin on Sunday, which is today, so Saturday's 20 seconds are already last week's. A
  // window of the past seven days would have included them.
  EXPECT_EQ(s.week_seconds, 15);
  EXPECT_EQ(s.month_seconds, 10 + 20 + 40 + 80 + 5);
  // The total has no time limit: it takes in February and the session of 2025 that the calendar
  // drops.
  EXPECT_EQ(s.total_seconds, 10 + 20 + 40 + 80 + 160 + 640 + 5);
  // Articles are counted once each, however many sessions they have.
  EXPECT_EQ(s.total_articles, 2);
  std::vector<std::pair<std::string, std::int64_t>> days;
  for (const auto& d : s.calendar) days.emplace_back(d.date, d.seconds);
  // Days come oldest first, and those without reading have no entry. The two sessions of the 15th
  // are merged into one of 15 seconds.
  EXPECT_EQ(days, (std::vector<std::pair<std::string, std::int64_t>>{
                      {"2026-02-28", 160}, {"2026-03-01", 80}, {"2026-03-08", 40}, {"2026-03-14", 20}, {"2026-03-15", 15}}));

  // On the Wednesday after, the week runs from that Sunday.
  auto wed = sql([&](cv::sqlite::Database& db) { return cv::get_reading_stats(db, "2026-03-18 04:00:00"); });
  // Sunday's 15 seconds are still in the week at noon local time on Wednesday the 18th, while that
  // day has none of its own.
  EXPECT_EQ(wed.week_seconds, 15);
  EXPECT_EQ(wed.today_seconds, 0);
}

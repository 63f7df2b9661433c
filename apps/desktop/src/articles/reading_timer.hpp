#pragma once
// Reading sessions (how long the reader spent on an article) and the reading statistics.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "platform/sqlite.hpp"

namespace cv {

struct CalendarDay {
  std::string date;
  std::int64_t seconds = 0;
};

struct ReadingStats {
  std::int64_t today_seconds = 0;
  std::int64_t week_seconds = 0;
  std::int64_t month_seconds = 0;
  std::int64_t total_seconds = 0;
  std::int64_t total_articles = 0;
  std::vector<CalendarDay> calendar;
};

nlohmann::ordered_json to_json(const ReadingStats& s);

std::int64_t start_reading_session(AppState& state, std::int64_t article_id);
void update_reading_session(AppState& state, std::int64_t session_id, std::int64_t duration);
void end_reading_session(AppState& state, std::int64_t session_id, std::int64_t duration,
                         std::int64_t raw_duration, bool is_valid);

// Days, weeks and months are the user's local ones. `now_utc` is the current instant as
// "YYYY-MM-DD HH:MM:SS" UTC; the overload without it reads the system clock.
ReadingStats get_reading_stats(sqlite::Database& db, std::string_view now_utc);
ReadingStats get_reading_stats(AppState& state);

}  // namespace cv

/*
 * Records reading sessions as rows of `reading_sessions` and sums them into the reading
 * statistics. A session is inserted at its start, which yields the id that later updates and the
 * end use to find its row. Durations come from the caller; nothing here works them out from the
 * start and end times. The commands at the bottom turn their arguments into typed values and pass
 * them to the functions above, which reach the database through `state.db->with`. The statistics
 * count sessions whose `is_valid` is 1.
 */
#include "articles/reading_timer.hpp"

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "cv_id/cv_id.hpp"
#include "formats/id_text.hpp"
#include "formats/time_text.hpp"
#include "logging/logging.hpp"

namespace cv {

namespace {

constexpr const char* kLog = "corvella::reading_timer";

std::int64_t parse_session_id(std::string_view text) {
  auto id = parse_i64(text);
  if (!id) throw Error(fmt::format("Invalid session ID: {}", id.error));
  return id.value;
}

// Gives the instant as "YYYY-MM-DD HH:MM:SS" with no offset, which SQLite's date functions take as
// UTC. The 'localtime' modifier in the queries relies on that.
std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A figure that cannot be read counts as 0: the statistics page still shows the others.
std::int64_t figure(sqlite::Database& db, const char* sql, std::optional<std::string_view> now) {
  try {
    auto st = db.cached(sql);
    // The queries over all time have no ?1, so they pass no instant and nothing is bound.
    if (now) st.bind(1, *now);
    if (!st.step()) return 0;
    return st.get_int64(0);
  } catch (const sqlite::Error&) {
    return 0;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const ReadingStats& s) {
  nlohmann::ordered_json j;
  j["today_seconds"] = s.today_seconds;
  j["week_seconds"] = s.week_seconds;
  j["month_seconds"] = s.month_seconds;
  j["total_seconds"] = s.total_seconds;
  j["total_articles"] = s.total_articles;
  // Set before the loop so that a reader without sessions gets an empty array rather than a
  // missing key.
  j["calendar"] = nlohmann::ordered_json::array();
  for (const auto& d : s.calendar) {
    nlohmann::ordered_json day;
    day["date"] = d.date;
    day["seconds"] = d.seconds;
    j["calendar"].push_back(std::move(day));
  }
  return j;
}

std::int64_t start_reading_session(AppState& state, std::int64_t article_id) {
  return state.db->with([&](sqlite::Database& db) {
    const std::string started = timetext::now_local_rfc3339();
    const std::int64_t id = cv_id::next_id();
    db.execute("INSERT INTO reading_sessions (id, article_id, started_at) VALUES (?1, ?2, ?3)", id,
               article_id, started);
    LOG_INFO(kLog, "Started reading session: id={}, article_id={}", id, article_id);
    return id;
  });
}

// The duration replaces the stored one and is not added to it: 30 and then 60 leaves 60. An id
// without a row changes nothing and raises no error.
void update_reading_session(AppState& state, std::int64_t session_id, std::int64_t duration) {
  state.db->with([&](sqlite::Database& db) {
    db.execute("UPDATE reading_sessions SET duration_seconds = ?1 WHERE id = ?2", duration, session_id);
  });
}

// The statistics sum `duration` alone; `raw_duration` is only stored beside it. With `is_valid`
// false the row stays but drops out of every figure and the calendar.
void end_reading_session(AppState& state, std::int64_t session_id, std::int64_t duration,
                         std::int64_t raw_duration, bool is_valid) {
  state.db->with([&](sqlite::Database& db) {
    const std::string ended = timetext::now_local_rfc3339();
    db.execute(
        "UPDATE reading_sessions SET ended_at = ?1, duration_seconds = ?2, raw_duration = ?3, "
        "is_valid = ?4 WHERE id = ?5",
        ended, duration, raw_duration, is_valid, session_id);
    LOG_INFO(kLog, "Ended reading session: id={}, duration={}s, valid={}", session_id, duration, is_valid);
  });
}

ReadingStats get_reading_stats(sqlite::Database& db, std::string_view now) {
  // Stored start times carry their own offset; 'localtime' turns each instant into the reader's
  // local day, so a session at 00:30 counts for the day the reader saw on the clock. The week
  // starts on the last Sunday on or before today: seven days at most.
  ReadingStats s;
  s.today_seconds = figure(db,
      "SELECT COALESCE(SUM(duration_seconds), 0) FROM reading_sessions "
      "WHERE date(started_at, 'localtime') = date(?1, 'localtime') AND is_valid = 1", now);
  // 'weekday 0' moves forward to a Sunday, or stays on one, hence the six days back first. From
  // Wednesday the 15th that gives Thursday the 9th, then Sunday the 12th; from Sunday the 12th it
  // gives Monday the 6th, then the 12th again.
  s.week_seconds = figure(db,
      "SELECT COALESCE(SUM(duration_seconds), 0) FROM reading_sessions "
      "WHERE date(started_at, 'localtime') >= date(?1, 'localtime', '-6 days', 'weekday 0') "
      "AND is_valid = 1", now);
  // The year is compared along with the month, so the same month of an earlier year stays out.
  s.month_seconds = figure(db,
      "SELECT COALESCE(SUM(duration_seconds), 0) FROM reading_sessions "
      "WHERE strftime('%Y-%m', started_at, 'localtime') = strftime('%Y-%m', ?1, 'localtime') "
      "AND is_valid = 1", now);
  s.total_seconds = figure(db,
      "SELECT COALESCE(SUM(duration_seconds), 0) FROM reading_sessions WHERE is_valid = 1", std::nullopt);
  // An article read in three valid sessions counts once.
  s.total_articles = figure(db,
      "SELECT COUNT(DISTINCT article_id) FROM reading_sessions WHERE is_valid = 1", std::nullopt);

  // Days without a valid session get no entry, so whoever draws the calendar has to fill the gaps.
  // The day's text form sorts in date order.
  auto st = db.cached(
      "SELECT date(started_at, 'localtime') AS day, SUM(duration_seconds) FROM reading_sessions "
      "WHERE date(started_at, 'localtime') >= date(?1, 'localtime', '-365 days') AND is_valid = 1 "
      "GROUP BY day ORDER BY day");
  st.bind(1, now);
  while (st.step()) s.calendar.push_back({st.get_text(0), st.get_int64(1)});
  return s;
}

ReadingStats get_reading_stats(AppState& state) {
  // The clock is read once for all the figures, so midnight passing between two queries cannot put
  // them on different days.
  return state.db->with([&](sqlite::Database& db) { return get_reading_stats(db, utc_now_text()); });
}

}  // namespace cv

CV_COMMAND(start_reading_session) {
  auto article = cv::parse_article_id(ctx.args.required<std::string>("articleId"));
  return cv::cmd::id_json(cv::start_reading_session(ctx.state, article));
}

CV_COMMAND(update_reading_session) {
  auto id_text = ctx.args.required<std::string>("sessionId");
  auto duration = ctx.args.required<std::int64_t>("duration");
  // The id is parsed before the database is reached, so a malformed one throws with no row
  // touched.
  cv::update_reading_session(ctx.state, cv::parse_session_id(id_text), duration);
  return nullptr;
}

CV_COMMAND(end_reading_session) {
  auto id_text = ctx.args.required<std::string>("sessionId");
  auto duration = ctx.args.required<std::int64_t>("duration");
  auto raw = ctx.args.required<std::int64_t>("rawDuration");
  auto valid = ctx.args.required<bool>("isValid");
  cv::end_reading_session(ctx.state, cv::parse_session_id(id_text), duration, raw, valid);
  return nullptr;
}

CV_COMMAND(get_reading_stats) { return cv::to_json(cv::get_reading_stats(ctx.state)); }

/*
 * These tests check the background work done at start: refreshing feeds in groups of five with
 * pauses, reading the startup parameters, and running cleanup before the refresh. The real steps
 * are replaced by functions in a JobSteps value, so nothing is downloaded and no pause is waited
 * out. Recorder supplies such steps and logs what they did under a mutex, since refreshes of one
 * batch run on several threads. Its log and counters are then compared with the counts the job
 * returns.
 */
#include "app/startup_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/settings_store.hpp"
#include "formats/error.hpp"

namespace {

using cv::startup::JobSteps;

// Ids are given explicitly as 1 to n, because the expected article totals are sums of these ids.
std::shared_ptr<cv::AppState> state_with_feeds(int n) {
  auto db = cv::sqlite::Database::open_memory();
  cv::db::apply_schema(db);
  for (int i = 1; i <= n; ++i)
    db.execute("INSERT INTO feeds (id, title, url) VALUES (?1, 't', ?2)", i, "http://f/" + std::to_string(i));
  auto state = std::make_shared<cv::AppState>();
  state->db = std::make_shared<cv::Db>(std::move(db));
  return state;
}

// Refreshes that record how many run at once; feed `failing` fails, feed i adds i articles.
// The first refresh is held until a second one runs beside it, so that a batch run together is
// seen together however the threads are scheduled; refreshes run one by one would hold it only
// until the guard gives up.
struct Recorder {
  std::atomic<int> running{0}, peak{0};
  std::mutex m;
  std::condition_variable two_ran;
  bool gave_up = false;
  std::vector<std::string> log;  // "refresh N" and "pause"
  std::int64_t failing = -1;

  JobSteps steps() {
    JobSteps s;
    s.refresh_feed = [this](cv::AppState&, std::int64_t id) -> std::uint64_t {
      int now = ++running;
      // Raises peak to now without a lock. When another thread changes peak first, the failed
      // exchange reloads p, so the loop either retries or stops because a higher value is already
      // there.
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      {
        // The wait gives up the mutex while it sleeps, which lets a second refresh enter and
        // notify. That one raised peak before taking the lock, so the wake-up cannot be missed.
        // Since peak never falls, later refreshes pass at once, even one alone in the last batch.
        // After a timeout gave_up spares the others the same 30 seconds.
        std::unique_lock l(m);
        two_ran.notify_all();
        if (!gave_up && !two_ran.wait_for(l, std::chrono::seconds(30), [&] { return peak.load() >= 2; }))
          gave_up = true;
      }
      // Later feeds of a batch end first: outcomes must still be taken in batch order.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 - (id % 5) * 3));
      {
        std::lock_guard l(m);
        log.push_back("refresh " + std::to_string(id));
      }
      // Lowered before the throw, so a failing feed does not stay counted as running and inflate
      // the peak of later batches.
      --running;
      if (id == failing) throw cv::Error("boom");
      return static_cast<std::uint64_t>(id);
    };
    s.pause = [this](std::chrono::milliseconds d) {
      // Checks the requested length but does not sleep, which keeps the test fast.
      EXPECT_EQ(d.count(), 2500);
      std::lock_guard l(m);
      log.push_back("pause");
    };
    return s;
  }
  // Reads the log without the mutex, so call it only once the refresh job has returned.
  int pauses() {
    return static_cast<int>(std::count(log.begin(), log.end(), "pause"));
  }
};

TEST(StartupJobs, RefreshInBatchesOfFive) {
  // Feed i adds i articles: 6 feeds give 1+2+...+6 = 21, and 12 feeds give 78, less the 3 of the
  // failing feed, 75. Five feeds fit one batch and need no pause. Six make batches of 5 and 1 with
  // a pause after each, so 2; twelve make 5, 5 and 2, so 3.
  struct Case {
    int feeds;
    std::int64_t failing;
    std::uint64_t success, failed, added;
    int pauses;
  } cases[] = {
      {0, -1, 0, 0, 0, 0},
      {5, -1, 5, 0, 15, 0},
      {6, -1, 6, 0, 21, 2},
      {12, 3, 11, 1, 75, 3},
  };
  for (const auto& c : cases) {
    auto state = state_with_feeds(c.feeds);
    // The steps hold a pointer to this recorder, so it has to live longer than the call. A new one
    // per case also starts the peak and log from zero.
    Recorder rec;
    rec.failing = c.failing;
    auto counts = cv::startup::sync_all_feeds_without_progress(*state, rec.steps());
    EXPECT_EQ(counts.feeds_total, static_cast<std::uint64_t>(c.feeds));
    EXPECT_EQ(counts.feeds_success, c.success) << c.feeds;
    EXPECT_EQ(counts.feeds_failed, c.failed) << c.feeds;
    EXPECT_EQ(counts.articles_added, c.added) << c.feeds;
    EXPECT_EQ(rec.pauses(), c.pauses) << c.feeds;
    EXPECT_LE(rec.peak.load(), 5);
    if (c.feeds >= 5) {
      EXPECT_GE(rec.peak.load(), 2) << "a batch runs together";
    }
    // Every pause follows a whole batch.
    int since_pause = 0;
    // For 12 feeds the log must show 5 refreshes, a pause, 5 more, a pause, then 12 % 5 = 2 and a
    // pause. A pause in the middle of a batch would leave some other number here.
    for (const auto& e : rec.log) {
      if (e == "pause") {
        EXPECT_TRUE(since_pause == 5 || since_pause == c.feeds % 5);
        since_pause = 0;
      } else {
        ++since_pause;
      }
    }
  }
}

TEST(StartupJobs, FeedListFailureIsAnError) {
  auto state = state_with_feeds(2);
  // Without the table the list of feeds cannot be read. That ends the whole job with an exception,
  // unlike a single failing feed, which is merely counted.
  state->db->with([](cv::sqlite::Database& db) { db.exec_batch("DROP TABLE feeds"); });
  Recorder rec;
  EXPECT_THROW(cv::startup::sync_all_feeds_without_progress(*state, rec.steps()), cv::Error);
}

TEST(StartupJobs, ParametersAndOrder) {
  struct Case {
    // A null here means that no settings table is made at all, so the first case covers the
    // defaults of a new database. "True" with a capital counts as false, "+45" is read as 45, and
    // "abc" or an empty text falls back to 30 days.
    const char* auto_cleanup;
    const char* retention;
    const char* auto_sync;
    bool want_cleanup;
    std::int32_t want_days;  // as read
    bool want_sync;
  } cases[] = {
      {nullptr, nullptr, nullptr, true, 30, true}, {"True", "abc", "0", false, 30, false},
      {"1", "+45", "true", true, 45, true},        {"true", " 30", "false", true, 30, false},
      {"false", "", "1", false, 30, true},
  };
  for (const auto& c : cases) {
    auto db = cv::sqlite::Database::open_memory();
    if (c.auto_cleanup) {
      cv::settings::ensure_settings_table(db);
      cv::settings::set_setting(db, "cleanup", "auto_cleanup", c.auto_cleanup);
      cv::settings::set_setting(db, "cleanup", "retention_days", c.retention);
      cv::settings::set_setting(db, "sync", "auto_sync_on_startup", c.auto_sync);
    }
    auto p = cv::startup::read_startup_params(db);
    EXPECT_EQ(p.auto_cleanup, c.want_cleanup);
    EXPECT_EQ(p.retention_days, c.want_days);
    EXPECT_EQ(p.auto_sync, c.want_sync);
  }

  EXPECT_EQ(cv::startup::clamp_retention_days(0), 1);
  EXPECT_EQ(cv::startup::clamp_retention_days(-5), 1);
  EXPECT_EQ(cv::startup::clamp_retention_days(400), 365);
  EXPECT_EQ(cv::startup::clamp_retention_days(45), 45);

  // Cleanup first (with clamped days, its failure does not stop the refresh), then refresh.
  auto state = state_with_feeds(1);
  // Both steps append to this without a lock, which works because there is one feed and the
  // cleanup comes before its refresh.
  std::vector<std::string> order;
  JobSteps steps;
  steps.cleanup = [&](cv::AppState&, std::int32_t days) -> cv::startup::CleanupCounts {
    order.push_back("cleanup " + std::to_string(days));
    throw cv::Error("cleanup failed");
  };
  steps.refresh_feed = [&](cv::AppState&, std::int64_t id) -> std::uint64_t {
    order.push_back("refresh " + std::to_string(id));
    return 0;
  };
  steps.pause = [](std::chrono::milliseconds) {};
  // Zero days reach the cleanup step as 1 after clamping. The step then throws, and "refresh 1"
  // must still follow.
  cv::startup::run_startup_tasks(*state, {true, 0, true}, steps);
  EXPECT_EQ(order, (std::vector<std::string>{"cleanup 1", "refresh 1"}));
  order.clear();
  // With both switches off neither step may run, although both are supplied.
  cv::startup::run_startup_tasks(*state, {false, 30, false}, steps);
  EXPECT_TRUE(order.empty());
}

}  // namespace

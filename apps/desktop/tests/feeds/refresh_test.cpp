#include "feeds/refresh.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "formats/error.hpp"
#include "platform/runtime.hpp"

namespace {

using cv::feeds::RefreshPolicy;
using cv::feeds::RefreshStatus;
using cv::feeds::RefreshStep;

cv::AppState state_with_feeds(int n) {
  auto db = cv::sqlite::Database::open_memory();
  cv::db::apply_schema(db);
  for (int i = 1; i <= n; ++i)
    db.execute("INSERT INTO feeds (id, title, url) VALUES (?1, 't', ?2)", i, "http://f/" + std::to_string(i));
  cv::AppState state;
  state.db = std::make_shared<cv::Db>(std::move(db));
  return state;
}

// "P3" processing feed 3, "S3"/"E3" its outcome, "C" cancelled, "|" a pause; each with `current`.
std::string step_text(const RefreshStep& s) {
  const char* tag = s.status == RefreshStatus::Processing ? "P"
                    : s.status == RefreshStatus::Success  ? "S"
                    : s.status == RefreshStatus::Error    ? "E"
                                                          : "C";
  return tag + (s.feed_id ? std::to_string(*s.feed_id) : std::string()) + "@" + std::to_string(s.current);
}

// The cancel flag is read before each batch only: set during a batch or its pause it stops the
// next batch; set during the last batch it changes nothing.
TEST(RefreshAll, CancelTakesEffectBeforeTheNextBatchOnly) {
  struct Case {
    int feeds;
    int cancel_at_pause;  // the pause during which the flag is set (1-based)
    std::vector<std::string> want;
    std::uint64_t success;
  } cases[] = {
      {7, 1,
       {"P1@0", "P2@0", "P3@0", "P4@0", "P5@0", "S1@1", "E2@2", "S3@3", "S4@4", "S5@5", "|", "C@5"},
       4},
      {7, 2,
       {"P1@0", "P2@0", "P3@0", "P4@0", "P5@0", "S1@1", "E2@2", "S3@3", "S4@4", "S5@5", "|", "P6@5", "P7@5",
        "S6@6", "S7@7", "|"},
       6},
  };
  for (const auto& c : cases) {
    cv::AppState state = state_with_feeds(c.feeds);
    std::atomic<bool> cancelled{false};
    std::vector<std::string> seen;
    int pauses = 0;
    RefreshPolicy policy;
    policy.refresh_feed = [](cv::AppState&, std::int64_t id) -> std::uint64_t {
      if (id == 2) throw cv::Error("boom");
      return 1;
    };
    policy.progress = [&](const RefreshStep& s) {
      EXPECT_EQ(s.total, static_cast<std::uint64_t>(c.feeds));
      seen.push_back(step_text(s));
    };
    policy.cancelled = &cancelled;
    policy.pause = [&](std::chrono::milliseconds) {
      seen.push_back("|");
      if (++pauses == c.cancel_at_pause) cancelled = true;
    };
    auto r = cv::feeds::refresh_all(state, policy);
    EXPECT_EQ(seen, c.want) << "cancel at pause " << c.cancel_at_pause;
    EXPECT_EQ(r.feeds_total, static_cast<std::uint64_t>(c.feeds));
    EXPECT_EQ(r.feeds_success, c.success);
    EXPECT_EQ(r.feeds_failed, 1u);
    EXPECT_EQ(r.articles_added, c.success);
  }
}

// The five refreshes of a batch are in flight at once: each waits until all five have started.
// A runtime of five workers is enough, whether the run is on one of them (it then waits on its
// batch without holding that worker's place) or not.
TEST(RefreshAll, BatchRunsTogether) {
  for (const bool on_worker : {false, true}) {
    cv::rt::Runtime runtime{5, 1};
    cv::AppState state = state_with_feeds(5);
    state.runtime = &runtime;
    std::mutex m;
    std::condition_variable all_started;
    int started = 0;
    RefreshPolicy policy;
    policy.refresh_feed = [&](cv::AppState&, std::int64_t) -> std::uint64_t {
      std::unique_lock lock(m);
      ++started;
      all_started.notify_all();
      if (!all_started.wait_for(lock, std::chrono::seconds(5), [&] { return started == 5; }))
        throw cv::Error("the batch did not run together");
      return 2;
    };
    const auto run = [&] { return cv::feeds::refresh_all(state, policy); };
    auto r = on_worker ? runtime.spawn_future(run).get() : run();
    EXPECT_EQ(r.feeds_success, 5u) << "on a worker: " << on_worker;
    EXPECT_EQ(r.articles_added, 10u) << "on a worker: " << on_worker;
  }
}

}  // namespace

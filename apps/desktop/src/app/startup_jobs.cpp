#include "app/startup_jobs.hpp"

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/settings_store.hpp"
#include "articles/cleanup.hpp"
#include "feeds/rss.hpp"
#include "formats/error.hpp"
#include "logging/logging.hpp"
#include "platform/runtime.hpp"

namespace cv::startup {
namespace {

constexpr const char* kTarget = "corvella";
constexpr const char* kRssTarget = "corvella::rss";
constexpr std::size_t kBatchSize = 5;
constexpr std::size_t kPauseFromFeeds = 6;
constexpr std::chrono::milliseconds kBatchPause{2500};
constexpr std::chrono::milliseconds kFirstDelay{2000};

struct FeedRow {
  std::int64_t id;
  std::string url;
};

}  // namespace

StartupParams read_startup_params(sqlite::Database& db) {
  StartupParams p;
  p.auto_cleanup = settings::read_bool(
      settings::read_single(db, "SELECT value FROM settings WHERE category = 'cleanup' AND key = 'auto_cleanup'"),
      true);
  p.retention_days = settings::read_i32(
      settings::read_single(db, "SELECT value FROM settings WHERE category = 'cleanup' AND key = 'retention_days'"),
      30);
  p.auto_sync = settings::read_bool(
      settings::read_single(db,
                            "SELECT value FROM settings WHERE category = 'sync' AND key = 'auto_sync_on_startup'"),
      true);
  return p;
}

std::int32_t clamp_retention_days(std::int32_t days) { return std::clamp<std::int32_t>(days, 1, 365); }

SyncCounts sync_all_feeds_without_progress(AppState& state, const JobSteps& steps) {
  std::vector<FeedRow> feeds = state.db->with([](sqlite::Database& db) {
    std::vector<FeedRow> rows;
    auto st = db.cached("SELECT id, url FROM feeds ORDER BY id");
    while (st.step()) rows.push_back({st.get_int64(0), st.get_text(1)});
    return rows;
  });

  SyncCounts counts;
  counts.feeds_total = feeds.size();
  LOG_INFO(kRssTarget, "Starting parallel feed sync for {} feeds", counts.feeds_total);
  if (feeds.empty()) return counts;

  for (std::size_t start = 0; start < feeds.size(); start += kBatchSize) {
    const std::size_t end = std::min(start + kBatchSize, feeds.size());
    // The batch's refreshes run together; outcomes are taken in batch order.
    std::vector<std::future<std::uint64_t>> outcomes;
    for (std::size_t i = start; i < end; ++i)
      outcomes.push_back(std::async(std::launch::async, [&state, &steps, id = feeds[i].id] {
        return steps.refresh_feed(state, id);
      }));
    for (std::size_t i = start; i < end; ++i) {
      try {
        std::uint64_t added = outcomes[i - start].get();
        LOG_DEBUG(kRssTarget, "Feed {} synced successfully: {} articles added", feeds[i].id, added);
        ++counts.feeds_success;
        counts.articles_added += added;
      } catch (const std::exception& e) {
        LOG_WARN(kRssTarget, "Feed {} ({}) sync failed: {}", feeds[i].id, feeds[i].url, e.what());
        ++counts.feeds_failed;
      }
    }
    if (feeds.size() >= kPauseFromFeeds) steps.pause(kBatchPause);
  }
  LOG_INFO(kRssTarget, "Feed sync completed: {} success, {} failed, {} new articles", counts.feeds_success,
           counts.feeds_failed, counts.articles_added);
  return counts;
}

void run_startup_tasks(AppState& state, const StartupParams& params, const JobSteps& steps) {
  if (params.auto_cleanup) {
    const std::int32_t days = clamp_retention_days(params.retention_days);
    LOG_INFO(kTarget, "Auto-cleanup is enabled, running cleanup with retention_days={}", days);
    try {
      if (!steps.cleanup) throw Error("retention cleanup is not available");
      CleanupCounts r = steps.cleanup(state, days);
      LOG_INFO(kTarget,
               "Startup auto-cleanup completed: {} articles deleted, {} assets deleted, {} orphaned files removed",
               r.articles_deleted, r.assets_deleted, r.orphaned_files_deleted);
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "Startup auto-cleanup failed: {}", e.what());
    }
  } else {
    LOG_DEBUG(kTarget, "Auto-cleanup is disabled, skipping startup cleanup");
  }

  if (params.auto_sync) {
    LOG_INFO(kTarget, "Auto-sync is enabled, starting feed synchronization");
    try {
      if (!steps.refresh_feed) throw Error("feed refresh is not available");
      SyncCounts c = sync_all_feeds_without_progress(state, steps);
      LOG_INFO(kTarget, "Startup feed sync completed: {} feeds synced, {} success, {} failed, {} new articles",
               c.feeds_total, c.feeds_success, c.feeds_failed, c.articles_added);
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "Startup feed sync failed: {}", e.what());
    }
  } else {
    LOG_DEBUG(kTarget, "Auto-sync is disabled, skipping startup sync");
  }
}

JobSteps default_steps() {
  JobSteps steps;
  steps.cleanup = [](AppState& state, std::int32_t days) {
    CleanupResult r = cleanup_old_articles(state, days);
    return CleanupCounts{r.articles_deleted, r.assets_deleted, r.orphaned_files_deleted};
  };
  steps.refresh_feed = [](AppState& state, std::int64_t id) { return rss::refresh_feed_by_id(state, id); };
  steps.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  steps.refresh_feed = [](AppState& state, std::int64_t feed_id) { return rss::refresh_feed_by_id(state, feed_id); };
  return steps;
}

void spawn_startup_tasks(const std::shared_ptr<AppState>& state, JobSteps steps) {
  StartupParams params = state->db->with([](sqlite::Database& db) { return read_startup_params(db); });
  rt::Runtime& runtime = state->runtime ? *state->runtime : rt::Runtime::global();
  runtime.after(kFirstDelay, [state, params, steps = std::move(steps)] {
    run_startup_tasks(*state, params, steps);
  });
}

}  // namespace cv::startup

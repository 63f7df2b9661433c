/*
 * Runs the work due shortly after start: old articles are cleaned up first, then the feeds are
 * refreshed, each only when its setting is on. spawn_startup_tasks reads the settings once under
 * the database lock and hands them, with the steps, to a delayed runtime task. run_startup_tasks
 * then works through the JobSteps callbacks, so substitutes can stand in for the real cleanup and
 * refresh. A std::exception in one half is logged and does not stop the other.
 */
#include "app/startup_jobs.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/settings.hpp"
#include "articles/cleanup.hpp"
#include "feeds/rss.hpp"
#include "formats/error.hpp"
#include "logging/logging.hpp"
#include "platform/quitting.hpp"
#include "platform/runtime.hpp"

namespace cv::startup {
namespace {

constexpr const char* kTarget = "corvella";
constexpr std::chrono::milliseconds kFirstDelay{2000};

}  // namespace

StartupParams read_startup_params(sqlite::Database& db) {
  return {read_auto_cleanup(db), read_retention_days(db), read_auto_sync_on_startup(db)};
}

// 0 and -5 become 1, 400 becomes 365, and 30 stays 30.
std::int32_t clamp_retention_days(std::int32_t days) { return std::clamp<std::int32_t>(days, 1, 365); }

SyncCounts sync_all_feeds_without_progress(AppState& state, const JobSteps& steps) {
  feeds::RefreshPolicy policy;
  policy.refresh_feed = steps.refresh_feed;
  policy.pause = steps.pause;
  return feeds::refresh_all(state, policy);
}

void run_startup_tasks(AppState& state, const StartupParams& params, const JobSteps& steps) {
  // Quitting is checked before each half, so a quit during the cleanup keeps the refresh from
  // starting.
  if (rt::quitting()) return;
  if (params.auto_cleanup) {
    const std::int32_t days = clamp_retention_days(params.retention_days);
    LOG_INFO(kTarget, "Auto-cleanup is enabled, running cleanup with retention_days={}", days);
    try {
      // An unset step is reported with a readable text here, instead of the std::bad_function_call
      // that calling it would throw.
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

  if (rt::quitting()) return;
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
  // The start-up refresh of every feed is bulk work.
  steps.refresh_feed = [](AppState& state, std::int64_t id) {
    return rss::refresh_feed_by_id(state, id, bulk_client_of(state));
  };
  steps.pause = [](std::chrono::milliseconds d) { rt::pause_unless_quitting(d); };
  return steps;
}

void spawn_startup_tasks(const std::shared_ptr<AppState>& state, JobSteps steps) {
  StartupParams params = state->db->with([](sqlite::Database& db) { return read_startup_params(db); });
  rt::Runtime& runtime = runtime_of(*state);
  // The task keeps its own reference to the state, so the state outlives the delay. The parameters
  // are a copy: a setting changed during those 2 s has no effect on this run.
  runtime.after(kFirstDelay, [state, params, steps = std::move(steps)] {
    run_startup_tasks(*state, params, steps);
  });
}

}  // namespace cv::startup

#pragma once
// The start-up job: 2 s after start, the retention cleanup (when automatic cleanup is on), then the
// refresh of all feeds (when refresh on start-up is on) without progress records, cancel or
// last-refresh record. It only logs its outcome.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "feeds/refresh.hpp"

namespace cv::startup {

struct StartupParams {
  bool auto_cleanup = kDefaultAutoCleanup;
  std::int32_t retention_days = kDefaultRetentionDays;
  bool auto_sync = kDefaultAutoSyncOnStartup;
};

// The three settings, each with its default when it cannot be read. The caller holds the lock.
StartupParams read_startup_params(sqlite::Database& db);

using SyncCounts = feeds::SyncResult;

struct CleanupCounts {
  std::int64_t articles_deleted = 0;
  std::int64_t assets_deleted = 0;
  std::int64_t orphaned_files_deleted = 0;
};

// What the job runs; each throws cv::Error on failure. Tests replace them.
struct JobSteps {
  std::function<CleanupCounts(AppState&, std::int32_t retention_days)> cleanup;
  std::function<std::uint64_t(AppState&, std::int64_t feed_id)> refresh_feed;
  std::function<void(std::chrono::milliseconds)> pause;
};

// The steps of the program (retention cleanup, per-feed refresh, sleeping pause).
JobSteps default_steps();

// Retention days outside 1..365 would delete everything deletable (0 or less) or make no sense:
// they are brought into that range before the cleanup sees them.
std::int32_t clamp_retention_days(std::int32_t days);

// feeds::refresh_all with the job's steps. Throws cv::Error when the feed list cannot be read
// (poisoned lock, database error); one feed's failure only counts as failed.
SyncCounts sync_all_feeds_without_progress(AppState& state, const JobSteps& steps);

// The job body after the first delay: cleanup, then refresh, as the parameters say.
void run_startup_tasks(AppState& state, const StartupParams& params, const JobSteps& steps);

// Reads the parameters under the lock and starts the job on the runtime after 2 s. Throws
// cv::Error for a poisoned lock.
void spawn_startup_tasks(const std::shared_ptr<AppState>& state, JobSteps steps = default_steps());

}  // namespace cv::startup

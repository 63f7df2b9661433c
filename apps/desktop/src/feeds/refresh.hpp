#pragma once
// The one refresh of all feeds: every stored feed in id order, in batches of five refreshed
// together on the runtime's workers, with a pause after every batch once the list is long.
// The refresh-all command and the start-up job both run it; what sets them apart (progress
// records, cancel, how the pause waits) is the policy the caller hands in.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/app_state.hpp"

namespace cv::feeds {

inline constexpr std::size_t kRefreshBatchSize = 5;
// A list of at least this many feeds pauses after every batch, the last one included.
inline constexpr std::size_t kPauseFromFeeds = 6;
inline constexpr std::chrono::milliseconds kBatchPause{2500};

// The counts of a refresh of all feeds, in the order the reply lists them.
struct SyncResult {
  std::uint64_t feeds_total = 0;
  std::uint64_t feeds_success = 0;
  std::uint64_t feeds_failed = 0;
  std::uint64_t articles_added = 0;
};

enum class RefreshStatus { Processing, Success, Error, Cancelled };

// One step of a run. `current` is the number of feeds whose outcome has been taken (this one
// included for Success and Error); a Cancelled step names no feed.
struct RefreshStep {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::optional<std::int64_t> feed_id;
  std::optional<std::string> feed_url;
  RefreshStatus status = RefreshStatus::Processing;
};

struct RefreshPolicy {
  // The refresh of one feed: its new articles, or a throw. Empty: rss::refresh_feed_by_id.
  std::function<std::uint64_t(AppState&, std::int64_t feed_id)> refresh_feed;
  // Gets every step in order. Empty: no steps are reported.
  std::function<void(const RefreshStep&)> progress;
  // Read before each batch; once set, no further batch runs. Null: the run cannot be cancelled
  // but by the program quitting, which stops every run the same way.
  const std::atomic<bool>* cancelled = nullptr;
  // Waits after a batch of a long list. Empty: the worker sleeps until the pause ends or the
  // program quits.
  std::function<void(std::chrono::milliseconds)> pause;
  std::chrono::milliseconds pause_length = kBatchPause;
};

// Throws cv::Error when the feed list cannot be read (poisoned lock, database error); one feed's
// failure only counts as failed, logged with its address stripped of credentials.
SyncResult refresh_all(AppState& state, const RefreshPolicy& policy);

}  // namespace cv::feeds

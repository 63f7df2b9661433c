#include "feeds/refresh.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "feeds/log_target.hpp"
#include "feeds/rss.hpp"
#include "logging/logging.hpp"
#include "platform/http.hpp"
#include "platform/quitting.hpp"
#include "platform/runtime.hpp"

namespace cv::feeds {
namespace {

constexpr const char* kLog = kRssLog;

struct FeedRow {
  std::int64_t id;
  std::string url;
};

// Read once: feeds added or removed during the run do not change it.
std::vector<FeedRow> read_feed_id_url_rows(AppState& state) {
  return state.db->with([](sqlite::Database& db) {
    std::vector<FeedRow> rows;
    auto st = db.cached("SELECT id, url FROM feeds ORDER BY id");
    while (st.step()) rows.push_back({st.get_int64(0), st.get_text(1)});
    return rows;
  });
}

// The batch's refreshes reference the run's locals: they must all have ended before the run
// leaves, an exception included.
struct WaitForAll {
  std::vector<std::future<std::uint64_t>>& tasks;
  ~WaitForAll() { rt::wait_for_all(tasks); }
};

}  // namespace

SyncResult refresh_all(AppState& state, const RefreshPolicy& policy) {
  const std::vector<FeedRow> feeds = read_feed_id_url_rows(state);
  SyncResult r;
  r.feeds_total = feeds.size();
  LOG_INFO(kLog, "Starting parallel feed sync for {} feeds", r.feeds_total);
  if (feeds.empty()) return r;

  // A run over every feed is bulk work.
  const auto refresh = policy.refresh_feed ? policy.refresh_feed : [](AppState& s, std::int64_t id) {
    return rss::refresh_feed_by_id(s, id, bulk_client_of(s));
  };
  const auto report = [&](std::uint64_t current, const FeedRow* feed, RefreshStatus status) {
    if (!policy.progress) return;
    RefreshStep step;
    step.current = current;
    step.total = r.feeds_total;
    if (feed) {
      step.feed_id = feed->id;
      step.feed_url = feed->url;
    }
    step.status = status;
    policy.progress(step);
  };
  // The run may itself be on a worker: it waits on its batch without holding a worker's place,
  // so the batch gets threads even when other fan-outs have taken their whole share.
  rt::Runtime& runtime = runtime_of(state);

  std::uint64_t processed = 0;
  for (std::size_t start = 0; start < feeds.size(); start += kRefreshBatchSize) {
    const bool quitting = rt::quitting();
    if (quitting || (policy.cancelled && policy.cancelled->load())) {
      if (quitting)
        LOG_INFO(kLog, "Sync stopped: the program is quitting");
      else
        LOG_INFO(kLog, "Sync was cancelled by user");
      report(processed, nullptr, RefreshStatus::Cancelled);
      break;
    }
    const std::size_t end = std::min(start + kRefreshBatchSize, feeds.size());
    for (std::size_t i = start; i < end; ++i) report(processed, &feeds[i], RefreshStatus::Processing);

    std::vector<std::future<std::uint64_t>> outcomes;
    {  // every refresh of the batch has ended when this block closes
      WaitForAll wait{outcomes};
      for (std::size_t i = start; i < end; ++i)
        outcomes.push_back(
            runtime.spawn_future([&refresh, &state, id = feeds[i].id] { return refresh(state, id); }));
    }
    // Outcomes are taken in batch order, whatever order the refreshes ended in.
    for (std::size_t i = start; i < end; ++i) {
      const FeedRow& feed = feeds[i];
      std::optional<std::uint64_t> added;
      try {
        added = rt::wait_for_result(outcomes[i - start]);
      } catch (const std::exception& e) {
        LOG_WARN(kLog, "Feed {} ({}) sync failed: {}", feed.id, http::redact_url(feed.url), e.what());
      }
      ++processed;
      if (added) {
        LOG_DEBUG(kLog, "Feed {} synced successfully: {} articles added", feed.id, *added);
        ++r.feeds_success;
        r.articles_added += *added;
        report(processed, &feed, RefreshStatus::Success);
      } else {
        ++r.feeds_failed;
        report(processed, &feed, RefreshStatus::Error);
      }
    }
    if (feeds.size() >= kPauseFromFeeds) {
      if (policy.pause)
        policy.pause(policy.pause_length);
      else
        rt::pause_unless_quitting(policy.pause_length);
    }
  }
  LOG_INFO(kLog, "Feed sync completed: {} success, {} failed, {} new articles", r.feeds_success, r.feeds_failed,
           r.articles_added);
  return r;
}

}  // namespace cv::feeds

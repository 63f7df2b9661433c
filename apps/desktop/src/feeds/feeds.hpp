#pragma once
// The feed commands: list, search, edit, delete, stats, refresh one and all, subscribe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "feeds/refresh.hpp"
#include "platform/sqlite.hpp"

namespace cv::feeds {

// One subscription as the page receives it.
struct Feed {
  std::int64_t id = 0;
  std::string title;
  std::string url;
  std::optional<std::string> site_url;
  std::optional<std::string> logo_url;
  std::optional<std::string> logo_path;
  std::string category;
  std::optional<std::string> notes;
  bool is_pinned = false;
  std::optional<std::string> last_fetched_at;
  std::string created_at;
  std::int64_t unread_count = 0;
  std::optional<std::string> last_fetch_error;
};

nlohmann::ordered_json to_json(const Feed& f);
// One row of the feed-list column set (id, title, url, site_url, category, notes, is_pinned,
// last_fetched_at, created_at, unread_count, last_fetch_error, logo_url, logo_path).
Feed read_feed_row(const sqlite::Statement& st);

// "article", "audio", "video" or "image" from keywords in the lower-cased address.
std::string guess_feed_category(std::string_view url);

// The refresh of all feeds behind sync_all_feeds: clears the cancel flag, runs refresh_all with
// the progress records going to `send` and the given pause after each batch (kBatchPause in the
// command), then stores the last-refresh record unless there was no feed.
SyncResult sync_all(AppState& state, const std::function<void(const nlohmann::ordered_json&)>& send,
                    std::chrono::milliseconds pause);

}  // namespace cv::feeds

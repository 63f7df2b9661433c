#pragma once
// Feed logos: the site's icon found in its home page (or /favicon.ico), saved in the logo folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "platform/http.hpp"

namespace cv::favicon {

inline constexpr std::size_t kMaxIconBody = 4u << 20;
inline constexpr std::size_t kMaxSitePage = 16u << 20;

// "feed_{id}_{siphash13(icon url + 0xFF)}.{ext}".
std::string logo_file_name(std::int64_t feed_id, const std::string& icon_url);

// The saved file name, or nullopt (no site link, page unreadable, no icon, download or write
// failed: each logged). Throws cv::Error only when the final update fails or the lock is poisoned.
std::optional<std::string> fetch_favicon(const http::Client& client, Db& db,
                                         const std::filesystem::path& logos_dir,
                                         const std::string& site_url, std::int64_t feed_id);

}  // namespace cv::favicon

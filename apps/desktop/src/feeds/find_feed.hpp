#pragma once
// The feed behind an address the user typed to subscribe: the address itself when it is a feed,
// else the feed its web page names.
#include <string>
#include <string_view>
#include <vector>

#include "feeds/rss.hpp"
#include "platform/http.hpp"

namespace cv::feeds {

struct FoundFeed {
  std::string url;  // the feed's own address: what is stored
  rss::FeedInfo info;
};

// Feed addresses that sites commonly serve, tried on the page's own host when its head names
// no feed.
inline const std::vector<std::string_view> kCommonFeedPaths = {"/feed", "/rss.xml", "/atom.xml", "/feed.xml",
                                                               "/index.xml"};

// Probes the addresses of addresses_to_try in turn (the next one only when nothing answered at
// the one before). A feed answers itself. A web page answers the feed its head names
// (feed_named_by_page), probed once more, never searched again; when its head names none, the
// first of kCommonFeedPaths on the page's host that is a feed, all of them asked at once.
// Throws cv::Error with the probe's texts ("Failed to fetch feed: {}", "Failed to read
// response: {}", the unsupported-format text); for a page that names no feed and whose host
// has none at the common paths, the unsupported-format text followed by kNoFeedOnPage.
FoundFeed find_feed(const http::Client& client, std::string_view typed);

inline constexpr const char* kNoFeedOnPage = ": the page names no feed";

}  // namespace cv::feeds

#include "feeds/find_feed.hpp"

#include <optional>

#include "feeds/feed_links.hpp"
#include "feeds/log_target.hpp"
#include "feeds/web_address.hpp"
#include "formats/url.hpp"
#include "logging/logging.hpp"

namespace cv::feeds {

namespace {

constexpr const char* kLog = kRssLog;

// The first of the common feed addresses on the page's host that answers a feed.
std::optional<FoundFeed> common_feed_of(const http::Client& client, const std::string& page_url) {
  const auto page = url::Url::parse(page_url);
  if (!page) return std::nullopt;
  std::vector<std::string> urls;
  std::vector<http::Request> reqs;
  for (std::string_view path : kCommonFeedPaths) {
    const auto at = page->join(path);
    if (!at) continue;
    urls.push_back(at->href());
    reqs.push_back(rss::feed_request(urls.back(), rss::kFeedTimeout));
  }
  const std::vector<http::Outcome> outcomes = http::outcomes_of(client, std::move(reqs));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    try {
      if (auto info = rss::read_feed_info(rss::probe_text(outcomes[i], urls[i]))) return FoundFeed{urls[i], *info};
    } catch (const cv::Error&) {
      // Not there, or no feed it could read: the next one may be.
    }
  }
  return std::nullopt;
}

}  // namespace

FoundFeed find_feed(const http::Client& client, std::string_view typed) {
  const std::vector<std::string> tries = addresses_to_try(typed);
  std::string at;
  http::Outcome probe;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    at = tries[i];
    probe = http::outcome_of(client, rss::feed_request(at, rss::kFeedTimeout));
    // An https address where nothing answers may still be served over plain http.
    if (!probe.error || !http::nobody_answered(*probe.error)) break;
  }
  const std::string text = rss::probe_text(probe, at);
  if (auto info = rss::read_feed_info(text)) return {at, *info};

  const http::Response& resp = *probe.response;
  if (!is_web_page(resp.header("content-type"), text)) throw cv::Error(rss::unsupported_format_text(at));
  // Links on the page are read against where it was found, after its redirects.
  const std::string page_url = resp.url.empty() ? at : resp.url;
  if (auto named = feed_named_by_page(text, page_url)) {
    LOG_DEBUG(kLog, "Page {} names the feed {}", http::redact_url(page_url), http::redact_url(*named));
    return {*named, rss::fetch_feed_info(client, *named)};
  }
  if (auto common = common_feed_of(client, page_url)) {
    LOG_DEBUG(kLog, "Page {} names no feed; its site has one at {}", http::redact_url(page_url),
              http::redact_url(common->url));
    return *common;
  }
  throw cv::Error(rss::unsupported_format_text(at) + kNoFeedOnPage);
}

}  // namespace cv::feeds

#pragma once
// Feed documents into stored articles, the feed probe and the refresh of one stored feed.
//
// Other modules call:
//   refresh_feed_by_id(state, id)  - the one refresh of a stored feed (start-up job, refresh-all,
//                                    refresh_feed); number of new articles, or throws cv::Error
//                                    whose text is also stored on the feed as last_fetch_error.
//   fetch_feed_info(client, url)   - the probe before a feed is stored (add_feed, OPML import).
//   parse_and_store_feed(db, id, text) - stores a downloaded document's new articles.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "formats/feed_xml.hpp"
#include "platform/http.hpp"
#include "platform/sqlite.hpp"

namespace cv::rss {

inline constexpr std::size_t kMaxFeedBody = feed_xml::kMaxFeedBytes;
inline constexpr std::chrono::milliseconds kFeedTimeout{5000};

struct NewArticle {
  std::string id;
  std::string feed_id;
  std::string title;
  std::string url;
  std::string author;
  std::string published_at;
  std::string summary;
  std::string content_html;
  std::string enclosure_url;
  std::string enclosure_type;
  std::string content_source;
};

// Inserts one row through the statement cache; throws sqlite::Error.
void insert_article(const NewArticle& article, sqlite::Database& db);

// The raw `content:encoded` of the item whose URL is given, cut out of the document text.
std::optional<std::string> find_content_encoded(std::string_view feed_text, std::string_view item_url);

// Stores the new articles of a document (RSS first, then Atom) for the feed; the caller holds the
// database lock. nullopt when the text is neither RSS nor Atom (nothing stored). Throws the
// insert's sqlite::Error; articles inserted before it stay.
std::optional<std::uint64_t> parse_and_store_feed(sqlite::Database& db, std::int64_t feed_id,
                                                  std::string_view feed_text);

// "Failed to parse feed: unsupported format (URL: {})" with the address, credentials removed.
std::string unsupported_format_text(std::string_view url);

// GET with the program's User-Agent, the body cap and an optional time-out (none: the client's own);
// a status of 400 or more is a failure. Answers the decoded text; throws http::Error.
std::string download_feed(const http::Client& client, const std::string& url,
                          std::optional<std::chrono::milliseconds> timeout);

struct FeedInfo {
  std::string title;
  std::optional<std::string> site_url;
};

// The probe: throws cv::Error "Failed to fetch feed: {}", "Failed to read response: {}" or the
// unsupported-format text.
FeedInfo fetch_feed_info(const http::Client& client, const std::string& url);

// Stores the failure text, cut to 200 bytes on a character boundary; answers the changed rows.
std::int64_t record_fetch_error(sqlite::Database& db, std::int64_t feed_id, std::string_view text);

std::uint64_t refresh_feed_by_id(AppState& state, std::int64_t feed_id);

}  // namespace cv::rss

#pragma once
// Feed documents into stored articles, the feed probe and the refresh of one stored feed.
//
// Other modules call:
//   refresh_feed_by_id(state, id, client) - the one refresh of a stored feed (start-up job,
//                                    refresh-all, refresh_feed); number of new articles, or throws
//                                    cv::Error whose text is also stored on the feed as
//                                    last_fetch_error.
//   fetch_feed_info(client, url)   - the probe before a feed is stored (add_feed, OPML import).
//   parse_feed_text(text)          - reads a downloaded document into its articles, no database.
//   store_feed_articles(db, id, parsed) - stores those not stored yet; the only part under the lock.
//   parse_and_store_feed(db, id, text) - both in one, for callers that hold the lock anyway.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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


// A document read into the articles it offers, in document order, with `id` and `feed_id` left
// empty until they are stored. Reading a large or hostile document can take seconds, so it is
// done before the database lock is taken.
struct ParsedFeed {
  std::vector<NewArticle> articles;
};

// RSS first, then Atom; nullopt when the text is neither.
std::optional<ParsedFeed> parse_feed_text(std::string_view feed_text);

// Inserts the articles whose URL is not stored yet under any feed (nor earlier in the same
// document); the caller holds the database lock. Answers the number inserted. Throws the
// insert's sqlite::Error; articles inserted before it stay.
std::uint64_t store_feed_articles(sqlite::Database& db, std::int64_t feed_id, ParsedFeed& feed);

// parse_feed_text and store_feed_articles in one; nullopt (nothing stored) when the text is
// neither RSS nor Atom.
std::optional<std::uint64_t> parse_and_store_feed(sqlite::Database& db, std::int64_t feed_id,
                                                  std::string_view feed_text);

// "Failed to parse feed: unsupported format (URL: {})" with the address, credentials removed.
std::string unsupported_format_text(std::string_view url);

// GET with the program's User-Agent, the body cap and an optional time-out (none: the client's own).
http::Request feed_request(const std::string& url, std::optional<std::chrono::milliseconds> timeout);
// The decoded text of a feed's response; a status of 400 or more is a failure (http::Error).
std::string feed_text(const http::Response& resp, const std::string& url);
// feed_request sent and feed_text of its response. Throws http::Error.
std::string download_feed(const http::Client& client, const std::string& url,
                          std::optional<std::chrono::milliseconds> timeout);

struct FeedInfo {
  std::string title;
  std::optional<std::string> site_url;
};

// The probe: throws cv::Error "Failed to fetch feed: {}", "Failed to read response: {}" or the
// unsupported-format text.
FeedInfo fetch_feed_info(const http::Client& client, const std::string& url);
// The same for a probe already sent (its request feed_request with kFeedTimeout).
FeedInfo feed_info_of(const http::Outcome& probe, const std::string& url);
// The two halves of feed_info_of: the probe's text (throws "Failed to fetch feed: {}" or
// "Failed to read response: {}"), and the title and site link of a text, nullopt when it is
// neither RSS nor Atom (a document refused as it is read throws).
std::string probe_text(const http::Outcome& probe, const std::string& url);
std::optional<FeedInfo> read_feed_info(const std::string& text);

// Stores the failure text, cut to 200 bytes on a character boundary; answers the changed rows.
std::int64_t record_fetch_error(sqlite::Database& db, std::int64_t feed_id, std::string_view text);

// The client decides the download's class: the user's for one feed asked for, bulk for a run.
std::uint64_t refresh_feed_by_id(AppState& state, std::int64_t feed_id, const http::Client& client);

}  // namespace cv::rss

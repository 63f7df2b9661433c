#include "feeds/rss.hpp"

#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <cv_id/cv_id.hpp>

#include "feeds/content_encoded.hpp"
#include "feeds/log_target.hpp"
#include "feeds/truncation.hpp"
#include "formats/feed_xml.hpp"
#include "formats/time_text.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/http_status.hpp"
#include "platform/page_room.hpp"
#include "platform/quitting.hpp"
#include "platform/user_agent.hpp"

namespace cv::rss {

namespace {

constexpr const char* kLog = kRssLog;

// Decodes one character at s[i], advancing i; bytes that start no whole sequence read as themselves.
char32_t next_cp(std::string_view s, std::size_t& i) {
  const utf8::Decoded d = utf8::decode_at(s, i, utf8::BadBytes::OwnValue);
  i += d.size;
  return d.value;
}

bool has_non_white(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!utf8::is_white_space(next_cp(s, i))) return true;
  return false;
}

// Atom summary from content: tags broken into spaces, white space collapsed, 500 characters.
std::string summary_from_content(std::string_view content) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  // Characters are appended a run at a time: a run ends at a break or when the count is reached.
  std::size_t run = 0, run_len = 0;
  for (std::size_t i = 0; i < content.size() && chars < 500;) {
    std::size_t start = i;
    char32_t cp = next_cp(content, i);
    if (cp == '<' || cp == '>' || utf8::is_white_space(cp)) {
      out.append(content.substr(run, run_len));
      run_len = 0;
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++chars;
      pending_space = false;
      if (chars >= 500) break;
    }
    if (run_len == 0) run = start;
    run_len += i - start;
    ++chars;
  }
  out.append(content.substr(run, run_len));
  return out;
}

struct Item {
  std::string title;
  std::string url;
  std::optional<std::string> author;
  std::optional<std::string> published_at;
  std::optional<std::string> summary;
  std::optional<std::string> content;
  std::optional<std::string> enclosure_url;
  std::optional<std::string> enclosure_type;
};

Item from_rss(feed_xml::RssItem&& it) {
  Item out;
  out.title = it.title ? std::move(*it.title) : std::string("Untitled");
  if (it.link && !it.link->empty()) out.url = std::move(*it.link);
  else if (it.guid) out.url = std::move(*it.guid);
  out.author = std::move(it.author);
  if (it.pub_date)
    if (auto z = timetext::parse_rfc2822(*it.pub_date)) out.published_at = timetext::to_rfc3339(*z);
  std::optional<std::string>* chosen = it.itunes_summary    ? &it.itunes_summary
                                       : it.itunes_subtitle ? &it.itunes_subtitle
                                                            : &it.description;
  if (*chosen && has_non_white(**chosen)) out.summary = std::move(**chosen);
  if (it.enclosure) {
    out.enclosure_url = std::move(it.enclosure->url);
    out.enclosure_type = std::move(it.enclosure->type);
  }
  return out;
}

Item from_atom(feed_xml::AtomEntry&& e) {
  Item out;
  out.title = std::move(e.title);
  if (!e.links.empty()) out.url = e.links.front().href;
  if (!e.authors.empty()) out.author = std::move(e.authors.front());
  if (e.published)
    if (auto z = timetext::parse_rfc3339(*e.published)) out.published_at = timetext::to_rfc3339(*z);
  if (e.summary && has_non_white(*e.summary)) out.summary = std::move(*e.summary);
  else if (e.content && e.content->value && !e.content->value->empty())
    out.summary = summary_from_content(*e.content->value);
  if (e.content) {
    if (e.content->value && !e.content->value->empty()) {
      LOG_DEBUG(kLog, "Found Atom inline content: {} chars", e.content->value->size());
      out.content = std::move(*e.content->value);
    } else if (e.content->src) {
      // The address of external content is no content: the summary stands, and the article
      // page can still be fetched later.
      LOG_DEBUG(kLog, "Found Atom external content URL: {}", *e.content->src);
    }
  }
  for (auto& l : e.links)
    if (l.rel == "enclosure") {
      out.enclosure_url = l.href;
      out.enclosure_type = std::move(l.type);
      break;
    }
  return out;
}

const char* choose_source(Item& item, bool atom) {
  if (!item.content && item.summary && item.summary->size() >= 501 &&
      item.summary->find('<') != std::string::npos && item.summary->find('>') != std::string::npos) {
    if (atom)
      LOG_DEBUG(kLog, "Using Atom summary as content_html for article: {} ({} bytes)", item.url,
                item.summary->size());
    else
      LOG_DEBUG(kLog, "Using RSS description as content_html for article: {} ({} bytes)", item.url,
                item.summary->size());
    item.content = item.summary;
  }
  if (item.content && is_truncated(*item.content)) {
    if (atom)
      LOG_WARN(kLog, "Atom content appears truncated for article: {}, will fetch from URL instead", item.url);
    else
      LOG_WARN(kLog, "RSS content appears truncated for article: {}, will fetch from URL instead", item.url);
    item.content.reset();
  }
  if (item.content) return "rss";
  if (item.summary && item.summary->size() >= 101) return "summary";
  return "empty";
}

// Whether an article with this URL is stored already, under any feed: one lookup in the URL
// index. A failing lookup answers nullopt, so the caller can leave the item out: an insert that
// cannot be checked could store an article twice.
std::optional<bool> url_stored(sqlite::Database& db, const std::string& url) {
  try {
    auto st = db.cached("SELECT 1 FROM articles WHERE url = ?1 LIMIT 1");
    st.bind_ref(1, url);
    return st.step();
  } catch (const std::exception& e) {
    LOG_WARN(kLog, "Duplicate check failed for article {}: {}", url, e.what());
    return std::nullopt;
  }
}

std::string take(std::optional<std::string>& v) { return v ? std::move(*v) : std::string(); }

// The item as it will be stored, absent values as empty text; the ids are set when it is stored.
NewArticle to_article(Item& it, const char* source) {
  NewArticle a;
  a.title = std::move(it.title);
  a.url = std::move(it.url);
  a.author = take(it.author);
  a.published_at = take(it.published_at);
  a.summary = take(it.summary);
  a.content_html = take(it.content);
  a.enclosure_url = take(it.enclosure_url);
  a.enclosure_type = take(it.enclosure_type);
  a.content_source = source;
  return a;
}

}  // namespace

void insert_article(const NewArticle& a, sqlite::Database& db) {
  auto st = db.cached(
      "INSERT INTO articles (id, feed_id, title, url, author, published_at, summary, content_html, "
      "enclosure_url, enclosure_type, content_source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11)");
  // `a` outlives the step, so the texts are bound in place rather than copied.
  int i = 0;
  for (const std::string* v : {&a.id, &a.feed_id, &a.title, &a.url, &a.author, &a.published_at, &a.summary,
                               &a.content_html, &a.enclosure_url, &a.enclosure_type, &a.content_source})
    st.bind_ref(++i, *v);
  st.exec();
}

namespace {

// What the feeds being read at once may take together beside their texts: the parse of a feed
// takes about four times its text while it runs. Many large feeds fetched together then take
// turns instead of all being read at once.
constexpr std::size_t kFeedRoomBytes = 256u << 20;
constexpr std::size_t kFeedParseFactor = 4;

rt::PageRoom::Ticket enter_feed_room(std::size_t text_bytes) {
  static auto* room = new rt::PageRoom(kFeedRoomBytes);
  return room->enter(text_bytes * kFeedParseFactor);
}

}  // namespace

std::optional<ParsedFeed> parse_feed_text(std::string_view feed_text) {
  std::vector<Item> items;
  std::vector<const char*> sources;
  const auto room = enter_feed_room(feed_text.size());
  auto doc = feed_xml::parse_feed(feed_text);
  if (doc.rss) {
    items.reserve(doc.rss->items.size());
    for (auto& it : doc.rss->items) items.push_back(from_rss(std::move(it)));
    // Mapping an item and the search by URL log nothing, so the URLs, and then the fallback
    // segments of the items that search failed, can be looked for all at once; the log lines and
    // the source choice then come item by item as before.
    std::vector<std::string_view> urls;
    urls.reserve(items.size());
    for (const Item& it : items) urls.push_back(it.url);
    ContentSearch search(feed_text, std::move(urls));
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].content = search.take(i);
      sources.push_back(choose_source(items[i], false));
    }
  } else if (doc.atom) {
    items.reserve(doc.atom->entries.size());
    for (auto& e : doc.atom->entries) {
      items.push_back(from_atom(std::move(e)));
      sources.push_back(choose_source(items.back(), true));
    }
  } else {
    return std::nullopt;
  }
  ParsedFeed out;
  out.articles.reserve(items.size());
  // An item without an address cannot be told apart from the next one, so it is never stored.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!items[i].url.empty()) out.articles.push_back(to_article(items[i], sources[i]));
  return out;
}

std::uint64_t store_feed_articles(sqlite::Database& db, std::int64_t feed_id, ParsedFeed& feed) {
  const std::string feed_text_id = std::to_string(feed_id);
  std::uint64_t count = 0;
  // One savepoint around the inserts: a commit per article would cost one disk sync each. It is
  // released on failure too, so the articles inserted before a failing one stay stored.
  db.exec_batch("SAVEPOINT store_feed");
  try {
    for (NewArticle& a : feed.articles) {
      // Each insert comes before the next item's test, so an item repeated in the document is
      // stored once.
      if (url_stored(db, a.url).value_or(true)) continue;
      a.id = std::to_string(cv_id::next_id());
      a.feed_id = feed_text_id;
      insert_article(a, db);
      ++count;
    }
    db.exec_batch("RELEASE store_feed");
    return count;
  } catch (...) {
    try {
      db.exec_batch("RELEASE store_feed");
    } catch (const std::exception&) {
    }
    throw;
  }
}

std::optional<std::uint64_t> parse_and_store_feed(sqlite::Database& db, std::int64_t feed_id,
                                                  std::string_view feed_text) {
  auto parsed = parse_feed_text(feed_text);
  if (!parsed) return std::nullopt;
  return store_feed_articles(db, feed_id, *parsed);
}

std::string unsupported_format_text(std::string_view url) {
  return "Failed to parse feed: unsupported format (URL: " + http::redact_url(url) + ")";
}

http::Request feed_request(const std::string& url, std::optional<std::chrono::milliseconds> timeout) {
  http::Request req;
  req.url = url;
  req.headers.emplace_back("User-Agent", http::kUserAgent);
  req.timeout = timeout;
  req.max_body = kMaxFeedBody;
  return req;
}

std::string feed_text(const http::Response& resp, const std::string& url) {
  if (resp.status >= 400) {
    std::string side = resp.status < 500 ? "client" : "server";
    std::string shown = http::redact_url(resp.url.empty() ? url : resp.url);
    std::string text = "HTTP status " + side + " error (" + http::status_text(resp.status) + ")";
    throw http::Error(http::ErrorKind::Status, text + " for url (" + shown + ")", shown);
  }
  return resp.xml_text();
}

std::string download_feed(const http::Client& client, const std::string& url,
                          std::optional<std::chrono::milliseconds> timeout) {
  return feed_text(client.send(feed_request(url, timeout)), url);
}

std::string probe_text(const http::Outcome& probe, const std::string& url) {
  try {
    if (probe.error) throw *probe.error;
    return feed_text(*probe.response, url);
  } catch (const http::Error& e) {
    if (e.before_response()) throw cv::Error(std::string("Failed to fetch feed: ") + e.what());
    if (e.kind() == http::ErrorKind::Status) throw cv::Error(std::string("Failed to fetch feed: ") + e.what());
    throw cv::Error(std::string("Failed to read response: ") + e.what());
  }
}

std::optional<FeedInfo> read_feed_info(const std::string& text) {
  // One reading answers both: a document that needed mending is not mended twice.
  const auto room = enter_feed_room(text.size());
  auto doc = feed_xml::parse_feed(text);
  if (auto& ch = doc.rss) {
    FeedInfo info{ch->title, std::nullopt};
    if (!ch->link.empty()) info.site_url = ch->link;
    return info;
  }
  if (auto& feed = doc.atom) {
    FeedInfo info{feed->title, std::nullopt};
    if (!feed->links.empty()) info.site_url = feed->links.front().href;
    return info;
  }
  return std::nullopt;
}

FeedInfo feed_info_of(const http::Outcome& probe, const std::string& url) {
  if (auto info = read_feed_info(probe_text(probe, url))) return *info;
  throw cv::Error(unsupported_format_text(url));
}

FeedInfo fetch_feed_info(const http::Client& client, const std::string& url) {
  return feed_info_of(http::outcome_of(client, feed_request(url, kFeedTimeout)), url);
}

std::int64_t record_fetch_error(sqlite::Database& db, std::int64_t feed_id, std::string_view text) {
  std::string cut(utf8::cut(text, 200));
  return db.execute("UPDATE feeds SET last_fetch_error = ?1 WHERE id = ?2", cut, std::to_string(feed_id));
}

std::uint64_t refresh_feed_by_id(AppState& state, std::int64_t feed_id, const http::Client& client) {
  std::string url = state.db->with([&](sqlite::Database& db) {
    return db.query_row("SELECT url FROM feeds WHERE id = ?1",
                        [](sqlite::Statement& s) { return s.get_text(0); }, feed_id);
  });

  auto failure = [&](const std::string& text) -> cv::Error {
    try {
      state.db->with([&](sqlite::Database& db) {
        try {
          record_fetch_error(db, feed_id, text);
        } catch (const std::exception&) {
          // The failure is still logged and answered; the stored record is a convenience.
        }
        LOG_WARN(kLog, "Feed {} refresh failed: {}", feed_id, text);
      });
    } catch (const cv::Error&) {
      // Poisoned lock: nothing can be recorded.
    }
    return cv::Error(text);
  };

  std::string text;
  try {
    text = download_feed(client, url, kFeedTimeout);
  } catch (const cv::Error& e) {
    // Quitting cut the fetch, not the feed: it keeps its record and is fetched next time.
    if (rt::cut_by_quitting(e.what())) throw;
    throw failure(e.what());
  }

  // Read before the lock is taken: other commands wait for nothing but the inserts. A document
  // refused as it is read (an entity bomb, an attribute flood) is a failed refresh.
  std::optional<ParsedFeed> parsed;
  try {
    parsed = parse_feed_text(text);
  } catch (const cv::Error& e) {
    if (rt::cut_by_quitting(e.what())) throw;
    throw failure(e.what());
  }
  bool locked = false;
  try {
    return state.db->with([&](sqlite::Database& db) -> std::uint64_t {
      locked = true;
      // A page that is no feed (an error page, broken XML) is a failed refresh, not an empty one.
      if (!parsed) throw cv::Error(unsupported_format_text(url));
      auto count = store_feed_articles(db, feed_id, *parsed);
      db.execute("UPDATE feeds SET last_fetched_at = ?1, last_fetch_error = NULL WHERE id = ?2",
                 timetext::now_local_rfc3339(), std::to_string(feed_id));
      return count;
    });
  } catch (const cv::Error& e) {
    if (!locked) throw;
    throw failure(e.what());
  }
}

}  // namespace cv::rss

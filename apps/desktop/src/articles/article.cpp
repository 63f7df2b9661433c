/*
 * Lists articles, changes their flags, and returns single articles with their full text,
 * downloading the page when the stored text is too thin. get_article and prefetch_article_content
 * both claim the id in the shared FetchingArticles set and call download_content, which marks the
 * row 'fetching' and stores either the text or the miss. The content_source column carries that
 * result and decides whether a later call downloads again. A second open of a claimed id waits and
 * then reads the row, while the prefetch skips it. The database lock is not held while a page is
 * fetched.
 */
#include "articles/article.hpp"

#include <thread>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "articles/article_images.hpp"
#include "articles/article_page.hpp"
#include "formats/id_text.hpp"
#include "formats/time_text.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/quitting.hpp"
#include "platform/runtime.hpp"

namespace cv {

// Every key is present for every article: an optional without a value becomes null instead of
// being dropped.
nlohmann::ordered_json to_json(const Article& a) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["id"] = cmd::id_json(a.id);
  j["feed_id"] = cmd::id_json(a.feed_id);
  j["title"] = a.title;
  j["url"] = a.url;
  j["author"] = opt(a.author);
  j["published_at"] = opt(a.published_at);
  j["fetched_at"] = opt(a.fetched_at);
  j["content_html"] = opt(a.content_html);
  j["summary"] = opt(a.summary);
  j["is_read"] = a.is_read;
  j["is_favorite"] = a.is_favorite;
  j["created_at"] = a.created_at;
  j["feed_title"] = a.feed_title;
  j["enclosure_url"] = opt(a.enclosure_url);
  j["enclosure_type"] = opt(a.enclosure_type);
  j["content_source"] = a.content_source;
  return j;
}

// Reads by position, so the order here must stay that of kArticleColumns, which both the list
// query and read_record select.
Article read_article_row(const sqlite::Statement& st) {
  Article a;
  a.id = st.get_int64(0);
  a.feed_id = st.get_int64(1);
  a.title = st.get_text(2);
  a.url = st.get_text(3);
  a.author = st.get_opt_text(4);
  a.published_at = st.get_opt_text(5);
  a.fetched_at = st.get_opt_text(6);
  a.content_html = st.get_opt_text(7);
  a.summary = st.get_opt_text(8);
  a.is_read = st.get_bool(9);
  a.is_favorite = st.get_bool(10);
  a.created_at = st.get_text(11);
  a.feed_title = st.get_text(12);
  a.enclosure_url = st.get_opt_text(13);
  a.enclosure_type = st.get_opt_text(14);
  a.content_source = st.get_text(15);
  return a;
}

std::vector<Article> get_articles(AppState& state, const GetArticlesInput& input) {
  return state.db->with([&](sqlite::Database& db) {
    std::string sql = fmt::format("SELECT {} FROM articles a JOIN feeds f ON a.feed_id = f.id WHERE 1=1",
                                  kArticleColumns);
    // A feed id that is not a positive decimal means "all feeds", never an error. The id is
    // bound rather than written into the text, so the statement text stays one of four.
    std::optional<std::int64_t> feed;
    if (input.feed_id) {
      auto parsed = parse_i64(*input.feed_id);
      // Only an id of 1 or more narrows the list; "0" and unreadable text leave feed empty.
      if (parsed && parsed.value >= 1) feed = parsed.value;
    }
    const bool only_unread = input.only_unread.value_or(false);
    const bool only_favorite = input.only_favorite.value_or(false);
    // The placeholder exists only in this case, and the bind below tests the same condition;
    // binding without it would address a parameter the statement does not have.
    if (feed) sql += " AND a.feed_id = ?1";
    if (only_unread) sql += " AND a.is_read = FALSE";
    if (only_favorite) sql += " AND a.is_favorite = TRUE";
    // Articles whose published_at is NULL sort last in SQLite's descending order, so they are the
    // first to be cut off by the limit.
    sql += " ORDER BY a.published_at DESC LIMIT 100";
    LOG_DEBUG(kArticleLog, "SQL: {}", sql);

    auto st = db.cached(sql);
    if (feed) st.bind(1, *feed);
    std::vector<Article> out;
    while (st.step()) out.push_back(read_article_row(st));

    LOG_DEBUG(kArticleLog, "get_articles query completed: feed_id={}, only_unread={}, only_favorite={}",
              input.feed_id.value_or("0"), only_unread, only_favorite);
    LOG_DEBUG(kArticleLog, "Total articles found: {}", out.size());
    // At most ten rows are logged one by one: for 25 articles, numbers 0 to 9 are shown and the
    // line below reports 15 more.
    for (std::size_t i = 0; i < out.size() && i < 10; ++i) {
      const auto& a = out[i];
      LOG_DEBUG(kArticleLog,
                "Article[{}]: id={}, title=\"{}\", content_html_len={}, has_fetched_at={}, content_source={}",
                i, a.id, utf8::first_chars(a.title, 30), a.content_html ? a.content_html->size() : 0,
                a.fetched_at.has_value(), a.content_source);
    }
    if (out.size() > 10) LOG_DEBUG(kArticleLog, "... and {} more articles (not logged)", out.size() - 10);
    return out;
  });
}

// Shared by both flags. Parsing comes first, so an invalid id throws before the lock is taken; an
// id without a row changes nothing and raises no error.
static void set_article_flag(AppState& state, std::string_view id_text, bool flag, const char* what,
                             const char* sql) {
  std::int64_t id = parse_article_id(id_text);
  LOG_DEBUG(kArticleLog, "Marking article {} as {}: {}", id, what, flag);
  state.db->with([&](sqlite::Database& db) { db.execute(sql, flag, id); });
}

void mark_article_read(AppState& state, std::string_view id, bool is_read) {
  set_article_flag(state, id, is_read, "read", "UPDATE articles SET is_read = ?1 WHERE id = ?2");
}

void mark_article_favorite(AppState& state, std::string_view id, bool is_favorite) {
  set_article_flag(state, id, is_favorite, "favorite",
                   "UPDATE articles SET is_favorite = ?1 WHERE id = ?2");
}

// True when nothing is stored, or when fewer than 200 bytes hold no '<' and '>' pair. 199 bytes of
// plain text ask for a download, 200 do not, and a short text with markup counts as complete.
bool needs_full_content(const std::optional<std::string>& html) {
  if (!html) return true;
  const bool has_tag = html->find('<') != std::string::npos && html->find('>') != std::string::npos;
  return html->size() < 200 && !has_tag;
}

// The check a downloaded page must pass before download_content stores it: 501 bytes with a '<'
// pass, 500 bytes do not, nor does a long text without markup.
bool is_valid_fetched_content(std::string_view html) {
  return html.size() >= 501 && html.find('<') != std::string_view::npos;
}

// The one set that opens and prefetches share; the language makes the first-call construction of a
// local static thread-safe.
FetchingArticles& FetchingArticles::global() {
  static FetchingArticles f;
  return f;
}

// True only for the caller that added the id. That caller owes a release; until then, opens of the
// article wait for it and prefetches pass it by.
bool FetchingArticles::claim(std::int64_t id) {
  return set_.with([&](std::set<std::int64_t>& s) { return s.insert(id).second; });
}

void FetchingArticles::release(std::int64_t id) {
  set_.with([&](std::set<std::int64_t>& s) { s.erase(id); });
}

// Only a snapshot, good enough for the polling loop in get_article, but no basis for starting a
// download.
bool FetchingArticles::contains(std::int64_t id) {
  return set_.with([&](std::set<std::int64_t>& s) { return s.count(id) > 0; });
}

}  // namespace cv

cv::GetArticlesInput cv::json::Decoder<cv::GetArticlesInput>::decode(const nlohmann::json& v) {
  Fields f(v, "GetArticlesInput", {"feedId", "onlyUnread", "onlyFavorite"});
  return {f.optional<std::string>("feedId"), f.optional<bool>("onlyUnread"),
          f.optional<bool>("onlyFavorite")};
}

CV_COMMAND(get_articles) {
  auto input = ctx.args.required<cv::GetArticlesInput>("input");
  auto list = cv::get_articles(ctx.state, input);
  // An explicit array, so that no matches give [] rather than null.
  auto out = cv::cmd::ordered_json::array();
  for (const auto& a : list) out.push_back(cv::to_json(a));
  return out;
}

CV_COMMAND(mark_article_read) {
  auto id = ctx.args.required<std::string>("id");
  auto flag = ctx.args.required<bool>("isRead");
  cv::mark_article_read(ctx.state, id, flag);
  return nullptr;
}

CV_COMMAND(mark_article_favorite) {
  auto id = ctx.args.required<std::string>("id");
  auto flag = ctx.args.required<bool>("isFavorite");
  cv::mark_article_favorite(ctx.state, id, flag);
  return nullptr;
}

namespace cv {

namespace {

// What get_article reads before deciding on a download. The decision uses source, while stored is
// what record_miss writes back, so a column that was NULL does not turn into "empty" after a miss.
struct StubFacts {
  std::string url;
  std::optional<std::string> html;
  std::string source;                 // NULL read as "empty"
  std::optional<std::string> stored;  // the column as it is
};

std::string now_rfc3339() { return timetext::now_local_rfc3339(); }

void set_source(AppState& state, std::int64_t id, const char* sql) {
  state.db->with([&](sqlite::Database& db) { db.execute(sql, id); });
}

// The prefetch skips a row with this mark. An open does not: what holds back a second download
// there is the claim, which lives in memory, so a mark left by a process that ended midway does
// not block the article for good.
constexpr const char* kMarkFetching = "UPDATE articles SET content_source = 'fetching' WHERE id = ?1";
constexpr const char* kMarkFailed = "UPDATE articles SET content_source = 'failed' WHERE id = ?1";

// Content, time and source change in one statement, so no reader finds 'fetched' without the text
// that belongs to it.
void store_fetched(AppState& state, std::int64_t id, const std::string& html) {
  state.db->with([&](sqlite::Database& db) {
    db.execute("UPDATE articles SET content_html = ?1, fetched_at = ?2, content_source = 'fetched' WHERE id = ?3",
               html, now_rfc3339(), id);
  });
}

// What one download of an article's page came to.
enum class Outcome {
  Stored,     // its content is stored: "fetched"
  Unusable,   // the page answered without an article: "failed", never downloaded again
  Unreached,  // the page was never had: the source it had, tried again at the next open
  Cut,        // quitting cut the download short: no try at all
};

// Quitting is tested first, so an aborted transfer is not counted against the page. After that
// only a PageError that says Unreached is worth another try; any other Error, for which the cast
// gives null, counts as Unusable and ends in 'failed'.
Outcome outcome_of(const Error& e) {
  if (rt::cut_by_quitting(e.what())) return Outcome::Cut;
  const auto* page = dynamic_cast<const article::PageError*>(&e);
  return page && page->miss() == article::PageMiss::Unreached ? Outcome::Unreached : Outcome::Unusable;
}

// Leaves the article as the download found it (`before`, its content source then) when the page
// was not reached, counting the miss and its time for the pace of the prefetch, or when quitting
// cut it short; marks it failed when the page holds no article.
void record_miss(AppState& state, std::int64_t id, Outcome outcome, const std::optional<std::string>& before) {
  state.db->with([&](sqlite::Database& db) {
    // COALESCE makes the first miss of a row with a NULL counter count as 1. The Cut branch leaves
    // counter and time alone, so quitting does not lengthen the prefetch's pause. The placeholders
    // are numbered, which is why id can come first in the arguments though it stands last in the
    // text.
    if (outcome == Outcome::Unreached)
      db.execute("UPDATE articles SET content_source = ?2, fetch_misses = COALESCE(fetch_misses, 0) + 1, "
                 "fetch_missed_at = ?3 WHERE id = ?1",
                 id, before, now_rfc3339());
    else if (outcome == Outcome::Cut)
      db.execute("UPDATE articles SET content_source = ?2 WHERE id = ?1", id, before);
    else
      db.execute(kMarkFailed, id);
  });
}

struct Downloaded {
  Outcome outcome = Outcome::Unusable;
  std::string html;  // the stored content, its images in placeholder form, when stored
};

// Marks the article "fetching", downloads its page and stores what came of it. The caller holds
// the article's claim; `ahead` tells the prefetch's log lines from those of an open.
Downloaded download_content(AppState& state, std::int64_t id, const std::string& url,
                            const std::optional<std::string>& before, const PageFetcher& fetch, bool ahead) {
  // Marked before the fetch, in a lock of its own, so the rest of the program can use the database
  // while the page loads.
  set_source(state, id, kMarkFetching);
  if (ahead)
    LOG_DEBUG(kArticleLog, "Prefetching content for article {}: {}", id, url);
  else
    LOG_INFO(kArticleLog, "Fetching full article content for: {}", url);
  // Starts as Unusable, and stays so when the page answers but its content fails the check below,
  // because that path sets no outcome.
  Downloaded d;
  std::optional<std::string> content;
  try {
    content = fetch(url);
  } catch (const Error& e) {
    if (ahead)
      LOG_WARN(kArticleLog, "Failed to prefetch content for article {}: {}", id, e.what());
    else
      LOG_WARN(kArticleLog, "Failed to fetch article content: {}", e.what());
    d.outcome = outcome_of(e);
  }
  if (content && is_valid_fetched_content(*content)) {
    // The images are handled before the write, so the row turns 'fetched' only together with its
    // final text.
    d.html = process_article_images(state, id, *content, url);
    store_fetched(state, id, d.html);
    d.outcome = Outcome::Stored;
    return d;
  }
  if (content) {
    if (ahead)
      LOG_WARN(kArticleLog, "Prefetched content appears invalid for article {} (len={}), marking as failed", id,
               content->size());
    else
      LOG_WARN(kArticleLog, "Fetched content appears invalid (len={}, has_html={}), marking as failed",
               content->size(), content->find('<') != std::string::npos);
  }
  if (d.outcome == Outcome::Unreached)
    LOG_INFO(kArticleLog, "Article {} could not be reached; it is tried again when it is opened", id);
  // Reached for every outcome but Stored; it replaces the 'fetching' mark, with the earlier source
  // or with 'failed'.
  record_miss(state, id, d.outcome, before);
  return d;
}

// The prefetch tries a page it could not reach again only after a pause, doubled after each
// miss, and leaves it to the user's next open once it has missed it this many times.
constexpr std::int64_t kPrefetchMisses = 3;
constexpr std::chrono::minutes kPrefetchRetryPause{30};

// True when the prefetch should leave the article alone for now. No misses means no wait and three
// or more mean no further prefetch; in between the time of the last miss decides, and a missing or
// unreadable time means no wait.
bool prefetch_waits(std::int64_t misses, const std::optional<std::string>& missed_at) {
  if (misses <= 0) return false;
  if (misses >= kPrefetchMisses) return true;
  const auto last = missed_at ? timetext::parse_rfc3339(*missed_at) : std::nullopt;
  if (!last) return false;
  const auto age = std::chrono::system_clock::now() - last->time;
  // misses is 1 or 2 here, so the wait is 30 minutes after the first miss and 60 after the second.
  // A negative age, as after the clock was set back, does not hold the article up.
  return age >= std::chrono::seconds(0) && age < kPrefetchRetryPause * (std::int64_t{1} << (misses - 1));
}

// The inner join needs the feed's row as well: an article without one counts as not found here,
// though a query on articles alone would see it.
std::optional<Article> read_record(sqlite::Database& db, std::int64_t id) {
  auto st = db.cached(fmt::format("SELECT {} FROM articles a JOIN feeds f ON a.feed_id = f.id WHERE a.id = ?1",
                                  kArticleColumns));
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_article_row(st);
}

// Releases a claimed article on every way out that does not release it itself.
struct ClaimGuard {
  // Kept by reference, so the set must outlive the guard, as the process-wide one does.
  FetchingArticles& set;
  std::int64_t id;
  bool held = true;
  void release() {
    // Cleared before the call, so a release that throws is not repeated by the destructor.
    held = false;
    set.release(id);
  }
  ~ClaimGuard() {
    if (!held) return;
    // Destructors are noexcept by default, so an exception leaving this one would terminate the
    // process; it is swallowed instead.
    try {
      set.release(id);
    } catch (...) {
    }
  }
};

}  // namespace

// Reads the record without claiming or downloading. get_article uses it for a caller that waited
// on another one's fetch; content_html comes back as stored, with image placeholders still in it.
std::optional<Article> get_article_from_db(AppState& state, std::int64_t id) {
  return state.db->with([&](sqlite::Database& db) -> std::optional<Article> {
    LOG_DEBUG(kArticleLog, "get_article_from_db: Querying article id {}", id);
    std::optional<Article> a;
    try {
      a = read_record(db, id);
    } catch (const sqlite::Error& e) {
      LOG_ERROR(kArticleLog, "Database error in get_article_from_db for id {}: {}", id, e.what());
      throw;
    }
    if (!a) {
      LOG_WARN(kArticleLog, "Article id {} not found in database", id);
      return std::nullopt;
    }
    const std::size_t len = a->content_html ? a->content_html->size() : 0;
    LOG_DEBUG(kArticleLog, "get_article_from_db row parsed: id={}, title={}, content_html_len={}, has_fetched_at={}, content_source={}",
              a->id, a->title, len, a->fetched_at.has_value(), a->content_source);
    LOG_DEBUG(kArticleLog,
              "Found article from db (concurrent fetch): {} (id: {}), content_source: {}, content_html_len: {}, fetched_at: {}",
              a->title, a->id, a->content_source, len, a->fetched_at ? "yes" : "null");
    return a;
  });
}

// Opens an article: claim the id, read the facts, download or refresh the images, then read the
// record again and put the prepared text into it. The lock is given up between these steps, so the
// article can vanish midway; the result is empty when it is missing at the first or at the last
// read.
std::optional<Article> get_article(AppState& state, std::int64_t id, const PageFetcher& fetch, const FetchWait& wait) {
  LOG_DEBUG(kArticleLog, "get_article called with id: {}", id);
  auto& fetching = FetchingArticles::global();
  bool claimed = false;
  try {
    // Claimed before the row is read; otherwise two opens could both see thin content and download
    // the same page.
    claimed = fetching.claim(id);
  } catch (const Error& e) {
    LOG_ERROR(kArticleLog, "Failed to lock FETCHING_ARTICLES mutex: {}", e.what());
    throw;
  }
  if (!claimed) {
    LOG_TRACE(kArticleLog, "Article {} is already being fetched (concurrent request detected)", id);
    LOG_TRACE(kArticleLog, "Article {} is already being fetched, waiting...", id);
    const auto start = std::chrono::steady_clock::now();
    // Ends when the claim is released or wait.limit has passed, and either way the row is returned
    // as it then is. A release does not mean success, so the text may still be the short one. The
    // steady clock keeps clock changes from stretching the wait.
    while (std::chrono::steady_clock::now() - start < wait.limit) {
      std::this_thread::sleep_for(wait.poll);
      if (!fetching.contains(id)) break;
    }
    return get_article_from_db(state, id);
  }
  LOG_DEBUG(kArticleLog, "Marking article {} as fetching (new request)", id);
  // From here on every return and every exception gives the id back.
  ClaimGuard guard{fetching, id};

  std::optional<StubFacts> facts;
  try {
    facts = state.db->with([&](sqlite::Database& db) -> std::optional<StubFacts> {
      LOG_DEBUG(kArticleLog, "Querying article {} from database (before fetch decision)", id);
      auto st = db.cached("SELECT url, content_html, COALESCE(content_source, 'empty') as content_source, "
                          "content_source FROM articles WHERE id = ?1");
      st.bind(1, id);
      try {
        if (!st.step()) {
          LOG_WARN(kArticleLog, "Article {} NOT FOUND in database (query returned None)", id);
          return std::nullopt;
        }
        StubFacts f{st.get_text(0), st.get_opt_text(1), st.get_text(2), st.get_opt_text(3)};
        LOG_DEBUG(kArticleLog, "Article {} found in database: url={}, content_html_len={}, content_source={}", id,
                  utf8::first_chars(f.url, 50), f.html ? f.html->size() : 0, f.source);
        return f;
      } catch (const sqlite::Error& e) {
        LOG_ERROR(kArticleLog, "Database query error for article {}: {}", id, e.what());
        throw;
      }
    });
  } catch (const sqlite::Error&) {
    // A query error is not a lock failure, so it passes by the handler below, whose text speaks of
    // the lock.
    throw;
  } catch (const Error& e) {
    LOG_ERROR(kArticleLog, "Failed to lock db: {}", e.what());
    throw;
  }
  if (!facts) return std::nullopt;  // the guard frees the id

  std::string final_html;
  const std::string stored = facts->html.value_or("");
  // With 80 bytes of plain text, an article of source 'rss' or 'empty' is downloaded and one
  // marked 'failed' is not. The prefetch is stricter and leaves 'rss' articles alone, so their
  // pages are fetched only here, on opening.
  if (facts->source != "fetched" && facts->source != "failed" && needs_full_content(facts->html)) {
    Downloaded d = download_content(state, id, facts->url, facts->stored, fetch, false);
    // After a miss the reader still gets the text that was stored before, not an error.
    final_html = d.outcome == Outcome::Stored ? std::move(d.html) : stored;
  } else {
    if (facts->source == "fetched" || facts->source == "failed")
      LOG_DEBUG(kArticleLog, "Article {} content_source is '{}', skipping fetch", id, facts->source);
    if (!facts->html) {
      final_html.clear();
    } else if (stored.find("{{img:") != std::string::npos || stored.find("{{asset:") != std::string::npos) {
      LOG_DEBUG(kArticleLog, "Re-processing image placeholders for article {}", id);
      // Text that holds a placeholder has been through the image step before, so only its
      // placeholders are resolved. The lock is not held by this caller, since the function is
      // given the locked database itself.
      final_html = replace_downloaded_placeholders(*state.db, id, stored);
    } else {
      // Text without placeholders goes through the full image step and is written back only when
      // that changed it, so an article with nothing to replace costs no write.
      final_html = process_article_images(state, id, stored, facts->url);
      if (final_html != stored)
        state.db->with([&](sqlite::Database& db) { update_article_html(db, id, final_html); });
    }
  }

  try {
    return state.db->with([&](sqlite::Database& db) -> std::optional<Article> {
      LOG_DEBUG(kArticleLog, "Querying article with id: {}", id);
      std::optional<Article> a;
      try {
        // Read afresh because the download may have changed content_source and fetched_at, and the
        // article may have been deleted meanwhile.
        a = read_record(db, id);
      } catch (const sqlite::Error& e) {
        LOG_ERROR(kArticleLog, "Database error: {}", e.what());
        throw;
      }
      guard.release();  // with the database lock held: db first, then the set
      if (!a) {
        LOG_WARN(kArticleLog, "Article not found for id: {}", id);
        return std::nullopt;
      }
      // The text prepared above replaces the column's value in the result. An article with no
      // stored content therefore comes back with an empty string here, not with null.
      a->content_html = final_html;
      LOG_DEBUG(kArticleLog, "Found article: {} (id: {}), content_html length: {}", a->title, a->id,
                fmt::format("Some({})", final_html.size()));
      return a;
    });
  } catch (const sqlite::Error&) {
    throw;
  } catch (const Error& e) {
    // Both conditions must hold, so other errors raised inside the block are passed on without
    // being logged as a lock failure.
    if (std::string_view(e.what()) == kPoisonedLock && state.db->poisoned())
      LOG_ERROR(kArticleLog, "Failed to lock db: {}", e.what());
    throw;
  }
}

// Works through the list one article at a time and returns how many were stored. Misses are
// recorded on their rows and do not end the run, but a database error does.
std::int64_t prefetch_article_content(AppState& state, const std::vector<std::string>& id_texts,
                                      const PageFetcher& fetch, std::chrono::milliseconds pause) {
  std::vector<std::int64_t> ids;
  ids.reserve(id_texts.size());
  // All ids are parsed before any work, so one invalid id throws before the first download.
  for (const auto& t : id_texts) ids.push_back(parse_article_id(t));
  if (ids.empty()) return 0;
  LOG_INFO(kArticleLog, "Prefetching content for {} articles", ids.size());
  auto& fetching = FetchingArticles::global();
  std::int64_t count = 0;
  struct SourceRow {
    std::optional<std::string> source;
    std::int64_t misses = 0;
    std::optional<std::string> missed_at;
  };
  for (auto id : ids) {
    // Each row is read when its turn comes, not all in advance, so an article opened and fetched
    // during the run is seen as 'fetched' and skipped.
    auto source = state.db->with([&](sqlite::Database& db) -> std::optional<SourceRow> {
      auto st = db.cached("SELECT content_source, COALESCE(fetch_misses, 0), fetch_missed_at FROM articles "
                          "WHERE id = ?1");
      st.bind(1, id);
      if (!st.step()) return std::nullopt;
      return SourceRow{st.get_opt_text(0), st.get_int64(1), st.get_opt_text(2)};
    });
    if (!source) continue;
    const auto& s = source->source;
    // A NULL source is skipped here, whereas get_article treats it as 'empty' and may download.
    if (!s || *s == "rss" || *s == "fetched" || *s == "fetching" || *s == "failed") continue;
    if (prefetch_waits(source->misses, source->missed_at)) {
      LOG_DEBUG(kArticleLog, "Article {} could not be reached {} times, last at {}: not prefetched now", id,
                source->misses, source->missed_at.value_or("(unknown)"));
      continue;
    }

    // An article deleted since the source check is skipped like one that never existed.
    auto row = state.db->with([&](sqlite::Database& db) -> std::optional<std::pair<std::string, std::optional<std::string>>> {
      auto st = db.cached("SELECT url, content_html FROM articles WHERE id = ?1");
      st.bind(1, id);
      if (!st.step()) return std::nullopt;
      return std::pair(st.get_text(0), st.get_opt_text(1));
    });
    if (!row || !needs_full_content(row->second)) continue;

    // No waiting as in get_article: whoever holds the claim is already loading this page.
    if (!fetching.claim(id)) {
      LOG_DEBUG(kArticleLog, "Article {} is already being fetched by another process, skipping prefetch", id);
      continue;
    }
    ClaimGuard guard{fetching, id};
    // s is the source read above, so a page that is not reached goes back to it, for example from
    // 'fetching' to 'empty', and stays open to a later try.
    if (download_content(state, id, row->first, s, fetch, true).outcome == Outcome::Stored) {
      ++count;
      LOG_DEBUG(kArticleLog, "Successfully prefetched content for article {}", id);
    }
    // Released by hand so that an open during the pause need not wait for it; the guard remains
    // for exceptions.
    guard.release();
    // The pause follows download attempts only, as skipped articles continue the loop earlier.
    // When quitting interrupts it, the loop ends and the count so far is returned.
    if (!rt::pause_unless_quitting(pause)) break;
  }
  LOG_INFO(kArticleLog, "Prefetch completed: {} articles fetched", count);
  return count;
}

}  // namespace cv

namespace {
// The returned function refers to state and client without owning them, so both must outlive it;
// here it is used only within the command's own call.
cv::PageFetcher page_fetcher(cv::AppState& state, const cv::http::Client& client) {
  return [&state, &client](const std::string& url) {
    cv::rt::Runtime& runtime = cv::runtime_of(state);
    return cv::article::fetch_full_content(url, client, runtime);
  };
}
}  // namespace

// An unknown article gives null as the result, while an id that is not a number throws before
// anything is claimed.
CV_COMMAND(get_article) {
  auto id = cv::parse_article_id(ctx.args.required<std::string>("id"));
  // The article the user opens: its page is of the user's class.
  auto a = cv::get_article(ctx.state, id, page_fetcher(ctx.state, *ctx.state.http_client));
  return a ? cv::to_json(*a) : cv::cmd::ordered_json(nullptr);
}

// The result is the number of articles stored, which can be lower than the number of ids because
// of skips, misses and quitting.
CV_COMMAND(prefetch_article_content) {
  auto ids = ctx.args.required<std::vector<std::string>>("articleIds");
  // Pages fetched ahead of reading, by the list: bulk.
  return cv::prefetch_article_content(ctx.state, ids, page_fetcher(ctx.state, cv::bulk_client_of(ctx.state)));
}

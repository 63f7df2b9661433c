/*
 * The commands by which the page lists, searches, adds, changes, refreshes and deletes feeds, with
 * the conversions between JSON, rows and Feed. Most of the listing goes one way: a query built on
 * CV_FEED_COLUMNS, read_feed_row for each row, then to_json. Database work runs inside
 * state.db->with, while downloads and the deletion of files stay outside it. sync_all and
 * cancel_sync meet in the sync_cancelled flag, and the result of a sync is kept in the "sync"
 * settings for get_last_sync_info.
 */
#include "feeds/feeds.hpp"

#include "formats/id_text.hpp"

#include <cv_id/cv_id.hpp>

#include <filesystem>
#include <limits>
#include <vector>

#include "app/commands.hpp"
#include "app/settings_store.hpp"
#include "feeds/favicon.hpp"
#include "feeds/find_feed.hpp"
#include "feeds/log_target.hpp"
#include "feeds/rss.hpp"
#include "formats/json_decode.hpp"
#include "formats/time_text.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/http.hpp"
#include "platform/os_error.hpp"
#include "platform/quitting.hpp"

namespace cv::feeds {

namespace {

constexpr const char* kLog = kRssLog;

// read_feed_row reads these columns by position, so the two must change together. A query that
// uses this must add GROUP BY f.id, or the COUNT would fold all feeds into one row. The LEFT JOIN
// keeps feeds without articles: their is_read is NULL, the CASE gives NULL and the count is 0.
#define CV_FEED_COLUMNS                                                                        \
  "SELECT f.id, COALESCE(f.custom_title, f.title) as title, f.url, f.site_url, f.category, "  \
  "f.notes, f.is_pinned, f.last_fetched_at, f.created_at, "                                   \
  "COUNT(CASE WHEN a.is_read = FALSE THEN 1 END) as unread_count, "                           \
  "f.last_fetch_error, f.logo_url, f.logo_path FROM feeds f LEFT JOIN articles a ON f.id = a.feed_id "

nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

struct GetFeedsInput {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};
struct SearchFeedsInput {
  std::string query;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};
// A field without a value leaves its column alone; an empty text is a value and is stored.
struct UpdateFeedInput {
  std::string feed_id;
  std::optional<std::string> custom_title;
  std::optional<std::string> notes;
  std::optional<bool> is_pinned;
};
struct AddFeedInput {
  std::string url;
  std::optional<std::string> category;
};

// Takes a statement with its parameters bound and steps it to the end. It runs inside db.with,
// where the connection may be used.
std::vector<Feed> collect(sqlite::Statement& st) {
  std::vector<Feed> out;
  while (st.step()) out.push_back(read_feed_row(st));
  return out;
}

nlohmann::ordered_json list_json(const std::vector<Feed>& feeds) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& f : feeds) arr.push_back(to_json(f));
  return arr;
}

// A stored file name that could reach outside its folder is never used as a path.
bool is_bare_name(std::string_view name) {
  // "." and ".." hold no separator but name folders. The backslash separates folders on Windows,
  // and a NUL would cut the name short in a system call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// For log lines: no value gives None, and a"b gives Some("a\"b"), so the end of the text stays
// visible.
std::string debug_opt_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string s = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\")";
}

const char* status_text(RefreshStatus status) {
  switch (status) {
    case RefreshStatus::Processing: return "processing";
    case RefreshStatus::Success: return "success";
    case RefreshStatus::Error: return "error";
    case RefreshStatus::Cancelled: return "cancelled";
  }
  return "";
}

nlohmann::ordered_json progress_record(const RefreshStep& step) {
  nlohmann::ordered_json j;
  j["current"] = step.current;
  j["total"] = step.total;
  // Cut, not rounded: 3 of 8 is 37.5 and gives 37. The total must not be zero, as 0/0 has no
  // integer value to convert to.
  j["percentage"] =
      static_cast<std::int32_t>(static_cast<double>(step.current) / static_cast<double>(step.total) * 100.0);
  j["feed_id"] = step.feed_id ? nlohmann::json(*step.feed_id) : nlohmann::json(nullptr);
  j["feed_url"] = opt(step.feed_url);
  j["status"] = status_text(step.status);
  return j;
}

// A missing or unreadable count becomes 0, so one damaged setting does not cost the page the rest
// of the last sync's result. parse_feed_id serves here as the integer parser.
std::int64_t parse_count(const std::optional<std::string>& v) {
  if (!v) return 0;
  try {
    return parse_feed_id(*v);
  } catch (const cv::Error&) {
    return 0;
  }
}

}  // namespace

}  // namespace cv::feeds

namespace cv::json {
template <>
struct Decoder<cv::feeds::GetFeedsInput> {
  static cv::feeds::GetFeedsInput decode(const json& v) {
    Fields f(v, "GetFeedsInput", {"limit", "offset"});
    // The values fill the struct by position. limit and offset have the same type, so swapping
    // them would still compile.
    return {f.optional<std::int64_t>("limit"), f.optional<std::int64_t>("offset")};
  }
};
template <>
struct Decoder<cv::feeds::SearchFeedsInput> {
  static cv::feeds::SearchFeedsInput decode(const json& v) {
    Fields f(v, "SearchFeedsInput", {"query", "limit", "offset"});
    return {f.required<std::string>("query"), f.optional<std::int64_t>("limit"),
            f.optional<std::int64_t>("offset")};
  }
};
template <>
struct Decoder<cv::feeds::UpdateFeedInput> {
  static cv::feeds::UpdateFeedInput decode(const json& v) {
    Fields f(v, "UpdateFeedInput", {"feedId", "customTitle", "notes", "isPinned"});
    // The JSON names are in camel case and the members are not; only the order ties them together.
    return {f.required<std::string>("feedId"), f.optional<std::string>("customTitle"),
            f.optional<std::string>("notes"), f.optional<bool>("isPinned")};
  }
};
template <>
struct Decoder<cv::feeds::AddFeedInput> {
  static cv::feeds::AddFeedInput decode(const json& v) {
    Fields f(v, "AddFeedInput", {"url", "category"});
    // Without a category, add_feed guesses one from the address.
    return {f.required<std::string>("url"), f.optional<std::string>("category")};
  }
};
}  // namespace cv::json

namespace cv::feeds {

nlohmann::ordered_json to_json(const Feed& f) {
  nlohmann::ordered_json j;
  // The id goes through id_json, unlike the counts below; the commands take it back as a text
  // through parse_feed_id.
  j["id"] = cmd::id_json(f.id);
  j["title"] = f.title;
  j["url"] = f.url;
  j["site_url"] = opt(f.site_url);
  j["logo_url"] = opt(f.logo_url);
  j["logo_path"] = opt(f.logo_path);
  j["category"] = f.category;
  j["notes"] = opt(f.notes);
  j["is_pinned"] = f.is_pinned;
  j["last_fetched_at"] = opt(f.last_fetched_at);
  j["created_at"] = f.created_at;
  j["unread_count"] = f.unread_count;
  j["last_fetch_error"] = opt(f.last_fetch_error);
  return j;
}

// The statement must stand on a row. The numbers are positions in CV_FEED_COLUMNS, where the logo
// columns come last, not the order of the JSON.
Feed read_feed_row(const sqlite::Statement& st) {
  Feed f;
  f.id = st.get_int64(0);
  f.title = st.get_text(1);
  f.url = st.get_text(2);
  f.site_url = st.get_opt_text(3);
  // Rows the sync client writes may leave these NULL; a NULL must not break the whole list.
  f.category = st.get_opt_text(4).value_or("article");
  f.notes = st.get_opt_text(5);
  f.is_pinned = st.get_opt_int64(6).value_or(0) != 0;
  f.last_fetched_at = st.get_opt_text(7);
  f.created_at = st.get_text(8);
  f.unread_count = st.get_int64(9);
  f.last_fetch_error = st.get_opt_text(10);
  f.logo_url = st.get_opt_text(11);
  f.logo_path = st.get_opt_text(12);
  return f;
}

std::string guess_feed_category(std::string_view url) {
  std::string lower(url);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Kind {
    const char* name;
    std::vector<const char*> words;
  };
  static const Kind kinds[] = {
      {"audio", {"podcast", "audio", "mp3", "soundcloud", "anchor.fm", "libsyn", "buzzsprout"}},
      {"video", {"video", "youtube", "vimeo", "bilibili", "douyin", "tiktok"}},
      {"image", {"image", "photo", "gallery", "flickr", "unsplash", "instagram", "pinterest"}},
  };
  for (const auto& k : kinds)
    for (const char* w : k.words)
      if (lower.find(w) != std::string::npos) return k.name;
  return "article";
}

SyncResult sync_all(AppState& state, const std::function<void(const nlohmann::ordered_json&)>& send,
                    std::chrono::milliseconds pause) {
  // Lowers a flag left up by an earlier cancel_sync, so that this run does not start as cancelled.
  state.sync_cancelled->store(false);
  RefreshPolicy policy;
  policy.progress = [&](const RefreshStep& step) { send(progress_record(step)); };
  // The policy only borrows the flag, which belongs to the state.
  policy.cancelled = state.sync_cancelled.get();
  policy.pause_length = pause;
  SyncResult r = refresh_all(state, policy);
  // With no feeds the result of the previous sync stays stored.
  if (r.feeds_total == 0) return r;

  state.db->with([&](sqlite::Database& db) {
    using cv::settings::set_setting;
    // Caught inside the lambda: a result that cannot be saved costs only the record, and the
    // caller still gets the counts.
    try {
      cv::settings::ensure_settings_table(db);
      set_setting(db, "sync", "last_sync_at", timetext::now_local_rfc3339());
      set_setting(db, "sync", "last_sync_feeds_total", std::to_string(r.feeds_total));
      set_setting(db, "sync", "last_sync_feeds_success", std::to_string(r.feeds_success));
      set_setting(db, "sync", "last_sync_feeds_failed", std::to_string(r.feeds_failed));
      set_setting(db, "sync", "last_sync_articles_added", std::to_string(r.articles_added));
    } catch (const std::exception& e) {
      LOG_WARN(kLog, "Failed to save last sync result: {}", e.what());
    }
  });
  return r;
}

}  // namespace cv::feeds

using cv::feeds::Feed;
namespace feeds = cv::feeds;
namespace rss = cv::rss;

// Pinned feeds come first, then the newest. Without an input, or without its fields, the first
// 1000 are given.
CV_COMMAND(get_feeds) {
  auto input = ctx.args.optional<feeds::GetFeedsInput>("input").value_or(feeds::GetFeedsInput{});
  auto list = ctx.state.db->with([&](cv::sqlite::Database& db) {
    auto st = db.prepare(CV_FEED_COLUMNS
                         "GROUP BY f.id ORDER BY f.is_pinned DESC, f.created_at DESC LIMIT ?1 OFFSET ?2");
    st.bind_all(input.limit.value_or(1000), input.offset.value_or(0));
    return feeds::collect(st);
  });
  return feeds::list_json(list);
}

CV_COMMAND(search_feeds) {
  // The WHERE tests only columns of the feed, so unread_count still covers all articles of a feed
  // that matches. The feed's own title is searched even where a custom one is shown. A NULL custom
  // title makes its test NULL, and the other two decide.
  auto input = ctx.args.required<feeds::SearchFeedsInput>("input");
  auto list = ctx.state.db->with([&](cv::sqlite::Database& db) {
    auto st = db.prepare(CV_FEED_COLUMNS
                         // A substring match with ASCII case folding, as LIKE '%q%' would be, but
                         // on the whole query: LIKE stops reading its pattern at a NUL, so a
                         // query with one would match every feed.
                         "WHERE instr(lower(f.title), lower(?1)) > 0 "
                         "OR instr(lower(f.custom_title), lower(?1)) > 0 "
                         "OR instr(lower(f.url), lower(?1)) > 0 GROUP BY f.id "
                         "ORDER BY f.is_pinned DESC, f.created_at DESC LIMIT ?2 OFFSET ?3");
    st.bind_all(input.query, input.limit.value_or(100), input.offset.value_or(0));
    return feeds::collect(st);
  });
  return feeds::list_json(list);
}

CV_COMMAND(refresh_feed) {
  std::int64_t id = cv::parse_feed_id(ctx.args.required<std::string>("id"));
  // The user asked for this one feed: the user's transfer class.
  std::uint64_t added = rss::refresh_feed_by_id(ctx.state, id, *ctx.state.http_client);
  LOG_DEBUG(feeds::kLog, "Refreshed feed {}: {} articles added", id, added);
  // Read after the refresh, so the answer has the new unread count and fetch state.
  Feed f = ctx.state.db->with([&](cv::sqlite::Database& db) {
    return db.query_row(CV_FEED_COLUMNS "WHERE f.id = ?1 GROUP BY f.id",
                        [](cv::sqlite::Statement& st) { return feeds::read_feed_row(st); }, id);
  });
  return feeds::to_json(f);
}

CV_COMMAND(sync_all_feeds) {
  auto channel = ctx.args.channel("progress");
  auto r = feeds::sync_all(
      ctx.state, [&](const nlohmann::ordered_json& rec) {
        try {
          channel.send(rec);
        } catch (const std::exception&) {
          // A record the page cannot take is dropped; the refresh goes on.
        }
      },
      feeds::kBatchPause);
  // The same counts that sync_all stores for get_last_sync_info.
  cv::cmd::ordered_json j;
  j["feeds_total"] = r.feeds_total;
  j["feeds_success"] = r.feeds_success;
  j["feeds_failed"] = r.feeds_failed;
  j["articles_added"] = r.articles_added;
  return j;
}

CV_COMMAND(cancel_sync) {
  LOG_INFO(feeds::kLog, "Sync cancellation requested by user");
  // Raises the flag and returns without waiting; the running refresh sees it through
  // policy.cancelled. The next sync_all lowers it again.
  ctx.state.sync_cancelled->store(true);
  return nullptr;
}

CV_COMMAND(get_last_sync_info) {
  return ctx.state.db->with([&](cv::sqlite::Database& db) -> cv::cmd::ordered_json {
    // Lets the command run before any sync has created the table.
    cv::settings::ensure_settings_table(db);
    auto at = cv::settings::get_setting(db, "sync", "last_sync_at");
    // No time means that no sync result was saved: the page gets null, not a row of zeros.
    if (!at) return nullptr;
    cv::cmd::ordered_json j;
    j["synced_at"] = *at;
    j["feeds_total"] = feeds::parse_count(cv::settings::get_setting(db, "sync", "last_sync_feeds_total"));
    j["feeds_success"] = feeds::parse_count(cv::settings::get_setting(db, "sync", "last_sync_feeds_success"));
    j["feeds_failed"] = feeds::parse_count(cv::settings::get_setting(db, "sync", "last_sync_feeds_failed"));
    j["articles_added"] = feeds::parse_count(cv::settings::get_setting(db, "sync", "last_sync_articles_added"));
    return j;
  });
}

// Finding and downloading the feed come before the INSERT, so a failure there reaches the caller
// and leaves no row behind. Once the row exists, failures to read or store the articles are noted
// on it, except when the application is quitting.
CV_COMMAND(add_feed) {
  auto input = ctx.args.required<feeds::AddFeedInput>("input");
  auto& state = ctx.state;
  // Subscribing is the user's own action: its probe, download and logo are of the user's class.
  // What the user typed may be a site's page, or lack its scheme: the feed found behind it is
  // what is subscribed, downloaded and stored, and what a second subscription is told apart by.
  feeds::FoundFeed found = feeds::find_feed(*state.http_client, input.url);
  const std::string& url = found.url;
  const rss::FeedInfo& info = found.info;
  // The guess uses what the user typed, not the address found behind it.
  std::string category = input.category ? *input.category : feeds::guess_feed_category(input.url);
  std::string text = rss::download_feed(*state.http_client, url, std::nullopt);

  std::int64_t id = 0;
  std::string created_at = state.db->with([&](cv::sqlite::Database& db) {
    id = cv_id::next_id();
    db.execute("INSERT INTO feeds (id, title, url, site_url, category) VALUES (?1, ?2, ?3, ?4, ?5)", id,
               info.title, url, info.site_url.value_or(""), category);
    std::string now = cv::timetext::now_local_rfc3339();
    LOG_INFO(feeds::kLog, "Added feed: {} (id: {}, {})", info.title, id, cv::http::redact_url(url));
    return now;
  });

  // The feed is subscribed from here on: a later failure is recorded on it, not answered.
  std::uint64_t added = 0;
  std::optional<std::string> fetch_error;
  try {
    // Read before the lock is taken; a document refused as it is read is recorded like the rest.
    std::optional<rss::ParsedFeed> parsed = rss::parse_feed_text(text);
    state.db->with([&](cv::sqlite::Database& db) {
      // Thrown inside the try, so an unknown format is recorded on the feed like a failure to
      // store.
      if (!parsed) throw cv::Error(rss::unsupported_format_text(url));
      added = rss::store_feed_articles(db, id, *parsed);
      // Written only after the articles are stored; an exception from the line above skips it.
      db.execute("UPDATE feeds SET last_fetched_at = ?1 WHERE id = ?2", cv::timetext::now_local_rfc3339(), id);
    });
  } catch (const cv::Error& e) {
    // Quitting cut the read, not the feed: it is fetched next time.
    if (cv::rt::cut_by_quitting(e.what())) throw;
    // Copied, because the exception is gone after the handler and the text is needed for the
    // answer.
    fetch_error = e.what();
    LOG_WARN(feeds::kLog, "Feed {} refresh failed: {}", id, *fetch_error);
    // Failing to record the error must not undo the answer; the feed is already subscribed.
    try {
      state.db->with([&](cv::sqlite::Database& db) { rss::record_fetch_error(db, id, *fetch_error); });
    } catch (const std::exception&) {
    }
  }

  std::optional<std::string> logo_path;
  if (info.site_url) {
    try {
      logo_path = cv::favicon::fetch_favicon(*state.http_client, *state.db, state.logos_dir, *info.site_url, id);
    } catch (const std::exception&) {
      // The logo step logs its own failures; the subscription stands without a logo.
    }
  }
  LOG_DEBUG(feeds::kLog, "Auto-refreshed feed {}: {} articles added", info.title, added);

  // The answer is put together from the values at hand, without reading the row again.
  Feed f;
  f.id = id;
  f.title = info.title;
  f.url = url;
  f.site_url = info.site_url;
  f.logo_path = logo_path;
  f.category = category;
  f.last_fetched_at = cv::timetext::now_local_rfc3339();
  f.created_at = created_at;
  // A feed just created has no older articles, so the number added stands for the unread ones.
  f.unread_count = static_cast<std::int64_t>(added);
  f.last_fetch_error = fetch_error;
  // Matches the row, where a failed fetch has left last_fetched_at unwritten.
  if (fetch_error) f.last_fetched_at.reset();
  return feeds::to_json(f);
}

CV_COMMAND(delete_feed) {
  std::int64_t id = cv::parse_feed_id(ctx.args.required<std::string>("id"));
  // Read before the feed is deleted, while its articles still lead to their files.
  std::vector<std::string> paths = ctx.state.db->with([&](cv::sqlite::Database& db) {
    auto st = db.prepare(
        "SELECT aa.local_path FROM article_assets aa JOIN articles a ON aa.article_id = a.id "
        "WHERE a.feed_id = ?1 AND aa.local_path != ''");
    st.bind(1, id);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.get_text(0));
    return out;
  });
  std::size_t deleted = 0, failed = 0;
  for (const auto& p : paths) {
    if (!feeds::is_bare_name(p)) {
      LOG_WARN(feeds::kLog, "Skipping asset path that is not a bare file name: {}", p);
      // Skipped names count as neither deleted nor failed, and so do files that are already gone.
      // Of 5 paths, with one refused and one missing, the log shows 5 files of which deleted and
      // failed add up to 3.
      continue;
    }
    std::filesystem::path full = ctx.state.images_dir / p;
    std::error_code ec;
    if (!std::filesystem::exists(full, ec) || ec) continue;
    // remove also returns false without an error when the file vanished after the check; that is
    // logged as "not removed".
    if (!std::filesystem::remove(full, ec) || ec) {
      LOG_WARN(feeds::kLog, "Failed to delete asset file {}: {}", full.string(),
               ec ? cv::os_error_text(ec) : "not removed");
      ++failed;
    } else {
      LOG_DEBUG(feeds::kLog, "Deleted asset file: {}", full.string());
      ++deleted;
    }
  }
  ctx.state.db->with([&](cv::sqlite::Database& db) {
    // Runs whatever became of the files: one that could not be deleted does not keep the feed.
    db.execute("DELETE FROM feeds WHERE id = ?1", id);
    LOG_INFO(feeds::kLog, "Deleted feed {} ({} image files: {} deleted, {} failed)", id, paths.size(),
             deleted, failed);
  });
  return nullptr;
}

CV_COMMAND(update_feed_title) {
  std::string feed_id = ctx.args.required<std::string>("feedId");
  std::string title = ctx.args.required<std::string>("title");
  std::int64_t id = cv::parse_feed_id(feed_id);
  ctx.state.db->with([&](cv::sqlite::Database& db) {
    // The feed's own title is left as it is; CV_FEED_COLUMNS prefers custom_title where there is
    // one.
    db.execute("UPDATE feeds SET custom_title = ?1 WHERE id = ?2", title, id);
  });
  LOG_INFO(feeds::kLog, "Updated feed {} custom_title to {}", id, title);
  return nullptr;
}

CV_COMMAND(update_feed_category) {
  std::string feed_id = ctx.args.required<std::string>("feedId");
  std::string category = ctx.args.required<std::string>("category");
  std::int64_t id = cv::parse_feed_id(feed_id);
  ctx.state.db->with([&](cv::sqlite::Database& db) {
    // Stored as given, with no check against the four kinds that get_feed_stats counts.
    db.execute("UPDATE feeds SET category = ?1 WHERE id = ?2", category, id);
  });
  LOG_INFO(feeds::kLog, "Updated feed {} category to {}", id, category);
  return nullptr;
}

// Builds an UPDATE of just the fields given. A title and a pin for feed 7 make "UPDATE feeds SET
// custom_title = ?, is_pinned = ? WHERE id = ?" with the title, "1" and "7". Only fixed texts
// enter the SQL; the values are bound.
CV_COMMAND(update_feed) {
  auto input = ctx.args.required<feeds::UpdateFeedInput>("input");
  std::int64_t id = cv::parse_feed_id(input.feed_id);
  std::vector<std::string> sets, params;
  if (input.custom_title) {
    sets.push_back("custom_title = ?");
    params.push_back(*input.custom_title);
  }
  if (input.notes) {
    sets.push_back("notes = ?");
    params.push_back(*input.notes);
  }
  if (input.is_pinned) {
    sets.push_back("is_pinned = ?");
    params.push_back(*input.is_pinned ? "1" : "0");
  }
  // An UPDATE with an empty SET list would be a syntax error.
  if (sets.empty()) return nullptr;
  // Last, because the WHERE holds the last placeholder. Each entry of sets has its parameter at
  // the same index, so both must be pushed together.
  params.push_back(std::to_string(id));
  std::string sql = "UPDATE feeds SET ";
  for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  sql += " WHERE id = ?";
  LOG_DEBUG(feeds::kLog, "Update feed SQL: {}", sql);
  std::string shown = "[";
  for (std::size_t i = 0; i < params.size(); ++i) shown += (i ? ", \"" : "\"") + params[i] + "\"";
  LOG_DEBUG(feeds::kLog, "Params: {}", shown + "]");
  ctx.state.db->with([&](cv::sqlite::Database& db) {
    auto st = db.prepare(sql);
    // SQL parameters are numbered from 1, the vector from 0.
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    st.exec();
  });
  std::string pinned = input.is_pinned ? std::string("Some(") + (*input.is_pinned ? "true" : "false") + ")" : "None";
  LOG_INFO(feeds::kLog, "Updated feed {}: title={}, notes={}, is_pinned={}", id,
           feeds::debug_opt_text(input.custom_title), feeds::debug_opt_text(input.notes), pinned);
  return nullptr;
}

CV_COMMAND(mark_feed_all_read) {
  std::int64_t id = cv::parse_feed_id(ctx.args.required<std::string>("feedId"));
  std::int64_t n = ctx.state.db->with([&](cv::sqlite::Database& db) {
    // The test on is_read limits the count to articles that really change: a second call answers
    // 0.
    return db.execute("UPDATE articles SET is_read = TRUE WHERE feed_id = ?1 AND is_read = FALSE", id);
  });
  LOG_INFO(feeds::kLog, "Marked {} articles as read for feed {}", n, id);
  return n;
}

CV_COMMAND(get_feed_stats) {
  // The counts are taken in one with call. A category outside the four is in the total only, so
  // the total can exceed their sum.
  return ctx.state.db->with([&](cv::sqlite::Database& db) {
    auto count = [&](const char* sql) {
      return db.query_row(sql, [](cv::sqlite::Statement& st) { return st.get_int64(0); });
    };
    cv::cmd::ordered_json j;
    j["total"] = count("SELECT COUNT(*) FROM feeds");
    // NULL counts as an article feed, as read_feed_row shows it.
    j["article"] = count("SELECT COUNT(*) FROM feeds WHERE category = 'article' OR category IS NULL OR category = ''");
    j["audio"] = count("SELECT COUNT(*) FROM feeds WHERE category = 'audio'");
    j["video"] = count("SELECT COUNT(*) FROM feeds WHERE category = 'video'");
    j["image"] = count("SELECT COUNT(*) FROM feeds WHERE category = 'image'");
    return j;
  });
}

CV_COMMAND(get_feed_logo_path) {
  std::int64_t id = cv::parse_feed_id(ctx.args.required<std::string>("feedId"));
  return ctx.state.db->with([&](cv::sqlite::Database& db) -> cv::cmd::ordered_json {
    std::string name = db.query_row("SELECT logo_path FROM feeds WHERE id = ?1 AND logo_path IS NOT NULL",
                                    [](cv::sqlite::Statement& st) { return st.get_text(0); }, id);
    if (!feeds::is_bare_name(name)) {
      LOG_WARN(feeds::kLog, "Stored logo name of feed {} is not a bare file name", id);
      return nullptr;
    }
    std::filesystem::path full = ctx.state.logos_dir / name;
    std::error_code ec;
    // A name whose file is gone is answered with null, so the page is not given a dead path.
    if (!std::filesystem::exists(full, ec) || ec) return nullptr;
    // A JSON text must be UTF-8, which the bytes of a path need not be; nlohmann::json throws when
    // it writes out invalid ones.
    return cv::utf8::sanitize(full.string());
  });
}

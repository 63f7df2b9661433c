/*
 * Runs one synchronisation: it gathers the local rows changed since the last run, posts them to
 * the server as one JSON request, and writes the server's answering changes into the local SQLite
 * database. perform_sync drives the steps in that order and records the new sync time last, after
 * the server's changes have been applied. The database is held separately for each database step
 * and not during the network request. Read helpers turn JSON into the structs of sync.hpp, and
 * small wrappers around the SQL give failures a message naming the step.
 */
#include "sync/sync.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "logging/logging.hpp"
#include "sync/session.hpp"
#include "sync/wire.hpp"

namespace cv::sync {
namespace {

constexpr const char* kTarget = "corvella::sync::sync";
using ojson = nlohmann::ordered_json;

// A stored date-time that does not read takes the current time (e.g. CURRENT_TIMESTAMP's form).
UtcTime lenient_time(const sqlite::Statement& st, int col) {
  auto t = parse_datetime(st.get_text(col));
  // Unreadable text does not drop the row: it is still collected, with the current time in place
  // of the stored one.
  return t ? *t : utc_now();
}
std::optional<UtcTime> lenient_opt_time(const sqlite::Statement& st, int col) {
  // Null and unreadable are kept apart: a null column gives no time, while text that does not
  // parse gives the current time.
  if (st.is_null(col)) return std::nullopt;
  return lenient_time(st, col);
}
std::optional<bool> opt_flag(const sqlite::Statement& st, int col) {
  // A null flag stays absent, and feed_data_json later sends it as null and not as false.
  if (st.is_null(col)) return std::nullopt;
  return st.get_int64(col) != 0;
}

// Runs one query of collect_local_changes and turns each row into a T with read_row. The SQL must
// use ?1 for the lower time bound; it may appear more than once, since one bind serves all its
// uses. No matching rows gives an empty vector.
template <class T, class F>
std::vector<T> run_query(sqlite::Database& db, const char* sql, const std::string& since,
                         const char* error, F&& read_row) {
  // The row reader runs inside the try as well, so a failure while converting a row gets the same
  // step message as a failure in the SQL.
  try {
    std::vector<T> out;
    auto st = db.prepare(sql);
    st.bind(1, since);
    while (st.step()) out.push_back(read_row(st));
    return out;
  } catch (const std::exception& e) {
    // The message is chosen at run time, so it needs fmt::runtime in place of the compile-time
    // format check. It must hold a single {} for the cause.
    throw cv::Error(fmt::format(fmt::runtime(error), e.what()));
  }
}

ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Writes the five keys whether or not they have a value, using null for an absent one.
// ordered_json keeps insertion order, so the order of these lines is the order in the request
// text.
ojson feed_data_json(const FeedChangeData& d) {
  ojson o;
  o["title"] = opt(d.title);
  o["custom_title"] = opt(d.custom_title);
  o["category"] = opt(d.category);
  o["is_pinned"] = d.is_pinned ? ojson(*d.is_pinned) : ojson(nullptr);
  o["notes"] = opt(d.notes);
  return o;
}

// apply_server_changes tests for "add" and "update" and treats what remains as a delete, for feeds
// and for highlights. A word added here without its own branch there would therefore delete rows.
const std::initializer_list<std::string_view> kFeedOps = {"add", "update", "delete"};
// Only "toggle_favorite" has its own branch in apply_server_changes; the two mark words share the
// other, which takes the new state from is_read.
const std::initializer_list<std::string_view> kArticleOps = {"mark_read", "mark_unread", "toggle_favorite"};
// With a single accepted word, apply_server_changes inserts sessions without looking at the
// operation.
const std::initializer_list<std::string_view> kSessionOps = {"add"};

// Converts a JSON array element by element, keeping its order, which is also the order in which
// the changes are applied. An empty array gives an empty vector, and an error from read_one ends
// the whole read.
template <class T, class F>
std::vector<T> read_list(const nlohmann::json& v, F&& read_one) {
  if (!v.is_array()) json::invalid_type(v, "a sequence");
  std::vector<T> out;
  for (const auto& e : v) out.push_back(read_one(e));
  return out;
}

FeedChangeData read_feed_data(const nlohmann::json& v) {
  json::Fields f(v, "FeedChangeData", {"title", "custom_title", "category", "is_pinned", "notes"});
  // The values are matched to FeedChangeData by position. Several neighbours share a type, so
  // swapping two of them, such as title and custom_title, would still compile and would store the
  // texts in the wrong columns.
  return {f.optional<std::string>("title"), f.optional<std::string>("custom_title"),
          f.optional<std::string>("category"), f.optional<bool>("is_pinned"),
          f.optional<std::string>("notes")};
}

ServerFeedChange read_feed_change(const nlohmann::json& v) {
  json::Fields f(v, "ServerFeedChange", {"global_id", "operation", "url", "data", "updated_at"});
  ServerFeedChange c;
  c.global_id = f.required<std::int64_t>("global_id");
  c.operation = read_enum(f.required<nlohmann::json>("operation"), kFeedOps, "FeedChangeOp");
  c.url = f.required<std::string>("url");
  c.data = read_feed_data(f.required<nlohmann::json>("data"));
  c.updated_at = f.required<UtcTime>("updated_at");
  return c;
}

ServerArticleChange read_article_change(const nlohmann::json& v) {
  json::Fields f(v, "ServerArticleChange",
                 {"global_id", "article_id", "operation", "url", "is_read", "is_favorite", "read_at",
                  "favorited_at", "updated_at"});
  ServerArticleChange c;
  c.global_id = f.required<std::int64_t>("global_id");
  c.article_id = f.required<std::int64_t>("article_id");
  c.operation = read_enum(f.required<nlohmann::json>("operation"), kArticleOps, "ArticleChangeOp");
  c.url = f.required<std::string>("url");
  c.is_read = f.required<bool>("is_read");
  c.is_favorite = f.required<bool>("is_favorite");
  c.read_at = f.optional<UtcTime>("read_at");
  c.favorited_at = f.optional<UtcTime>("favorited_at");
  c.updated_at = f.required<UtcTime>("updated_at");
  return c;
}

ServerHighlightChange read_highlight_change(const nlohmann::json& v) {
  json::Fields f(v, "ServerHighlightChange",
                 {"global_id", "operation", "article_id", "text", "prefix", "suffix", "color", "context",
                  "created_at", "updated_at"});
  ServerHighlightChange c;
  c.global_id = f.required<std::int64_t>("global_id");
  // Highlights accept the same three words as feeds, so they share the feed list and its type
  // name.
  c.operation = read_enum(f.required<nlohmann::json>("operation"), kFeedOps, "FeedChangeOp");
  c.article_id = f.required<std::int64_t>("article_id");
  c.text = f.required<std::string>("text");
  c.prefix = f.optional<std::string>("prefix");
  c.suffix = f.optional<std::string>("suffix");
  c.color = f.optional<std::string>("color");
  c.context = f.optional<std::string>("context");
  c.created_at = f.required<UtcTime>("created_at");
  c.updated_at = f.required<UtcTime>("updated_at");
  return c;
}

ServerReadingSessionChange read_session_change(const nlohmann::json& v) {
  json::Fields f(v, "ServerReadingSessionChange",
                 {"global_id", "operation", "article_id", "session_id", "started_at", "ended_at",
                  "duration_seconds", "created_at"});
  ServerReadingSessionChange c;
  c.global_id = f.required<std::int64_t>("global_id");
  c.operation = read_enum(f.required<nlohmann::json>("operation"), kSessionOps, "ReadingSessionChangeOp");
  c.article_id = f.required<std::int64_t>("article_id");
  c.session_id = f.required<std::string>("session_id");
  c.started_at = f.required<UtcTime>("started_at");
  c.ended_at = f.required<UtcTime>("ended_at");
  c.duration_seconds = f.required<std::int32_t>("duration_seconds");
  c.created_at = f.required<UtcTime>("created_at");
  return c;
}

SyncConflict read_conflict(const nlohmann::json& v) {
  json::Fields f(v, "SyncConflict",
                 {"conflict_type", "local_item_id", "server_item_id", "field", "local_value",
                  "server_value", "resolved_value", "resolution_strategy"});
  SyncConflict c;
  // These entity names are the ones entity_display_name turns into log text, so a new name here
  // needs a case there; otherwise it would be shown as "ReadingSession".
  c.conflict_type = read_enum(f.required<nlohmann::json>("conflict_type"),
                              {"feed", "article", "highlight", "reading_session"}, "SyncEntityType");
  c.local_item_id = f.required<std::int64_t>("local_item_id");
  c.server_item_id = f.optional<std::int64_t>("server_item_id");
  c.field = f.required<std::string>("field");
  c.local_value = f.required<std::string>("local_value");
  c.server_value = f.required<std::string>("server_value");
  c.resolved_value = f.required<std::string>("resolved_value");
  c.resolution_strategy = read_enum(f.required<nlohmann::json>("resolution_strategy"),
                                    {"server_wins", "client_wins", "timestamp_wins", "merge"},
                                    "ConflictResolution");
  return c;
}

// Runs one statement for apply_server_changes and counts it. The count rises after run returns, so
// a failing statement is not counted and its error, with the step's message, ends the whole apply.
// It counts statements, not changed rows: an ignored insert or an update that matches no row still
// adds one.
template <class F>
void apply_one(std::size_t& count, const char* error, F&& run) {
  try {
    run();
  } catch (const sqlite::Error& e) {
    throw cv::Error(fmt::format(fmt::runtime(error), e.what()));
  }
  ++count;
}

}  // namespace

// Builds the outgoing change lists with one query per table, all using the same lower bound. The
// row readers address columns by position counted from 0, so a change to a SELECT list has to be
// followed in its lambda.
SyncChanges collect_local_changes(sqlite::Database& db, std::optional<UtcTime> since) {
  SyncChanges out;
  if (!since) return out;
  // One text form of the bound serves the four queries. The feed and article queries compare it
  // directly as text, which orders times correctly where the stored values share this form.
  const std::string bound = format_db(*since);
  out.feeds = run_query<LocalFeedChange>(
      db,
      "SELECT id, url, title, custom_title, category, is_pinned, notes, updated_at\n"
      "             FROM feeds\n"
      "             WHERE updated_at > ?1\n"
      "             ORDER BY updated_at",
      bound, "查询Feed变更失败: {}", [](const sqlite::Statement& st) {
        LocalFeedChange c;
        c.local_id = st.get_int64(0);
        c.url = st.get_text(1);
        // Positional again: columns 2 to 6 fill title, custom_title, category, is_pinned and notes
        // in the order FeedChangeData declares them.
        c.data = {st.get_opt_text(2), st.get_opt_text(3), st.get_opt_text(4), opt_flag(st, 5),
                  st.get_opt_text(6)};
        c.updated_at = lenient_time(st, 7);
        c.operation = "update";
        return c;
      });
  out.articles = run_query<LocalArticleChange>(
      db,
      "SELECT a.id, a.url, f.url, a.is_read, a.is_favorite, a.updated_at\n"
      "             FROM articles a\n"
      "             JOIN feeds f ON a.feed_id = f.id\n"
      "             WHERE a.updated_at > ?1\n"
      "             ORDER BY a.updated_at",
      bound, "查询Article变更失败: {}", [](const sqlite::Statement& st) {
        LocalArticleChange c;
        c.local_id = st.get_int64(0);
        c.url = st.get_text(1);
        // The feed's address comes from the join. Being an inner join, it leaves out an article
        // whose feed_id matches no feed.
        c.feed_url = st.get_text(2);
        bool read = st.get_int64(3) != 0;
        bool fav = st.get_int64(4) != 0;
        c.is_read = read;
        c.is_favorite = fav;
        c.updated_at = lenient_time(st, 5);
        // One row yields one operation, and the favourite flag is tested first: a read favourite
        // gives "toggle_favorite", a read article that is no favourite gives "mark_read". Both
        // flags are sent as well, so the read state is not lost in the first case.
        c.operation = fav ? "toggle_favorite" : read ? "mark_read" : "mark_unread";
        return c;
      });
  // Highlight and session times are stored in several forms (CURRENT_TIMESTAMP's UTC text, local
  // time with an offset), so they are compared as instants rather than as text.
  out.highlights = run_query<LocalHighlightChange>(
      db,
      "SELECT id, article_id, text, prefix, suffix, color, context, created_at, updated_at\n"
      "             FROM highlights\n"
      "             WHERE julianday(created_at) > julianday(?1) OR julianday(updated_at) > julianday(?1)\n"
      "             ORDER BY created_at",
      bound, "查询Highlight变更失败: {}", [](const sqlite::Statement& st) {
        LocalHighlightChange c;
        c.local_id = st.get_int64(0);
        c.article_url = fmt::format("article://{}", st.get_int64(1));
        c.text = st.get_text(2);
        c.prefix = st.get_opt_text(3);
        c.suffix = st.get_opt_text(4);
        c.color = st.get_opt_text(5);
        c.context = st.get_opt_text(6);
        c.created_at = lenient_time(st, 7);
        // A highlight without updated_at is sent with null. In the query a null makes that
        // comparison null, so such a row is selected by its created_at alone.
        c.updated_at = lenient_opt_time(st, 8);
        c.operation = "add";
        return c;
      });
  // A session that has not ended yet is sent once it has an end time.
  out.reading_sessions = run_query<LocalReadingSessionChange>(
      db,
      "SELECT id, article_id, started_at, ended_at, duration_seconds\n"
      "             FROM reading_sessions\n"
      "             WHERE julianday(started_at) > julianday(?1) AND ended_at IS NOT NULL\n"
      "             ORDER BY started_at",
      bound, "查询ReadingSession变更失败: {}", [](const sqlite::Statement& st) {
        LocalReadingSessionChange c;
        c.local_id = st.get_int64(0);
        // The session id is derived from the row id, so row 7 gives "session-7" each time it is
        // collected.
        c.session_id = fmt::format("session-{}", c.local_id);
        c.article_url = fmt::format("article://{}", st.get_int64(1));
        c.started_at = lenient_time(st, 2);
        c.ended_at = lenient_time(st, 3);
        c.duration_seconds = st.get_int(4);
        c.operation = "add";
        return c;
      });
  return out;
}

// Serialises the request body for perform_sync. The four arrays are present even when empty, and
// absent optional values are written as null, so the set of keys does not depend on the data.
// Times go through format_z here, while values bound for the database use format_db.
std::string write_sync_request(const std::string& device_id, std::optional<UtcTime> last_sync_at,
                               const SyncChanges& ch) {
  ojson feeds = ojson::array(), articles = ojson::array(), highlights = ojson::array(),
        sessions = ojson::array();
  for (const auto& c : ch.feeds) {
    ojson o;
    o["url"] = c.url;
    o["operation"] = c.operation;
    o["local_id"] = c.local_id;
    o["data"] = feed_data_json(c.data);
    o["updated_at"] = format_z(c.updated_at);
    feeds.push_back(o);
  }
  for (const auto& c : ch.articles) {
    ojson o;
    o["url"] = c.url;
    o["feed_url"] = c.feed_url;
    o["operation"] = c.operation;
    o["local_id"] = c.local_id;
    o["is_read"] = c.is_read ? ojson(*c.is_read) : ojson(nullptr);
    o["is_favorite"] = c.is_favorite ? ojson(*c.is_favorite) : ojson(nullptr);
    o["updated_at"] = format_z(c.updated_at);
    articles.push_back(o);
  }
  for (const auto& c : ch.highlights) {
    ojson o;
    o["operation"] = c.operation;
    o["local_id"] = c.local_id;
    o["global_id"] = c.global_id ? ojson(*c.global_id) : ojson(nullptr);
    o["article_url"] = c.article_url;
    o["text"] = c.text;
    o["prefix"] = opt(c.prefix);
    o["suffix"] = opt(c.suffix);
    o["color"] = opt(c.color);
    o["context"] = opt(c.context);
    o["created_at"] = format_z(c.created_at);
    o["updated_at"] = c.updated_at ? ojson(format_z(*c.updated_at)) : ojson(nullptr);
    highlights.push_back(o);
  }
  for (const auto& c : ch.reading_sessions) {
    ojson o;
    o["operation"] = c.operation;
    o["local_id"] = c.local_id;
    o["article_url"] = c.article_url;
    o["session_id"] = c.session_id;
    o["started_at"] = format_z(c.started_at);
    o["ended_at"] = format_z(c.ended_at);
    o["duration_seconds"] = c.duration_seconds;
    sessions.push_back(o);
  }
  ojson changes;
  changes["feeds"] = feeds;
  changes["articles"] = articles;
  changes["highlights"] = highlights;
  changes["reading_sessions"] = sessions;
  ojson req;
  req["device_id"] = device_id;
  // Null stands for no usable earlier sync. In that case collect_local_changes has returned empty
  // lists, so the request carries null here and four empty arrays.
  req["last_sync_at"] = last_sync_at ? ojson(format_z(*last_sync_at)) : ojson(nullptr);
  req["changes"] = changes;
  return req.dump();
}

// Decodes the whole answer before perform_sync writes anything to the database, so an answer that
// fails to decode leaves the local rows as they were. The change lists sit one level down, in
// server_changes, while the conflicts are beside it.
SyncResponse read_sync_response(const nlohmann::json& v) {
  json::Fields f(v, "SyncResponse", {"sync_id", "sync_at", "server_changes", "conflicts"});
  SyncResponse r;
  r.sync_id = f.required<std::string>("sync_id");
  r.sync_at = f.required<UtcTime>("sync_at");
  auto sc = f.required<nlohmann::json>("server_changes");
  json::Fields g(sc, "ServerChanges", {"feeds", "articles", "highlights", "reading_sessions"});
  r.feeds = read_list<ServerFeedChange>(g.required<nlohmann::json>("feeds"), read_feed_change);
  r.articles = read_list<ServerArticleChange>(g.required<nlohmann::json>("articles"), read_article_change);
  r.highlights = read_list<ServerHighlightChange>(g.required<nlohmann::json>("highlights"), read_highlight_change);
  r.reading_sessions = read_list<ServerReadingSessionChange>(g.required<nlohmann::json>("reading_sessions"),
                                                             read_session_change);
  r.conflicts = read_list<SyncConflict>(f.required<nlohmann::json>("conflicts"), read_conflict);
  return r;
}

std::string entity_display_name(const std::string& w) {
  if (w == "feed") return "Feed";
  if (w == "article") return "Article";
  if (w == "highlight") return "Highlight";
  // "reading_session" arrives here by falling through, and so would a word that none of the tests
  // above match.
  return "ReadingSession";
}

std::optional<UtcTime> parse_last_sync_at(const std::optional<std::string>& text) {
  // Absent, empty and unreadable text all end as no time, which makes collect_local_changes return
  // nothing and the request send null.
  if (!text || text->empty()) return std::nullopt;
  // A value that no run of this program wrote is treated as no previous synchronisation.
  return parse_datetime(*text);
}

// Works through the lists in a fixed order: feeds, articles, highlights, then sessions. Within a
// list the server's order is kept, so when two updates name the same row the later one stands. The
// first failing statement throws, and the changes after it are not attempted.
std::size_t apply_server_changes(sqlite::Database& db, const SyncResponse& r) {
  std::size_t n = 0;
  for (const auto& c : r.feeds) {
    if (c.operation == "add") {
      // The server's global_id becomes the local id, which is how a later update or delete finds
      // the row. OR IGNORE leaves an existing row with the same id untouched, so receiving the
      // same addition twice does no harm. A missing pin flag is stored as false.
      apply_one(n, "插入Feed失败: {}", [&] {
        db.execute("INSERT OR IGNORE INTO feeds (id, url, title, custom_title, category, is_pinned, notes, updated_at)\n"
                   "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   c.global_id, c.url, c.data.title, c.data.custom_title, c.data.category,
                   c.data.is_pinned.value_or(false), c.data.notes, format_db(c.updated_at));
      });
    } else if (c.operation == "update") {
      // Sets all the data columns at once, whichever of them the change carries, so the row takes
      // over the server's copy and is not merged field by field.
      apply_one(n, "更新Feed失败: {}", [&] {
        db.execute("UPDATE feeds SET title = ?1, custom_title = ?2, category = ?3, is_pinned = ?4, notes = ?5, updated_at = ?6\n"
                   "                     WHERE id = ?7",
                   c.data.title, c.data.custom_title, c.data.category, c.data.is_pinned, c.data.notes,
                   format_db(c.updated_at), c.global_id);
      });
    } else {
      apply_one(n, "删除Feed失败: {}", [&] { db.execute("DELETE FROM feeds WHERE id = ?1", c.global_id); });
    }
  }
  for (const auto& c : r.articles) {
    // Each branch writes one flag with its time and leaves the other flag alone: a favourite
    // change does not alter is_read, even though the record carries both. A missing time is stored
    // as empty text, not as NULL.
    if (c.operation == "toggle_favorite") {
      apply_one(n, "更新Article收藏状态失败: {}", [&] {
        db.execute("UPDATE articles SET is_favorite = ?1, favorited_at = ?2, updated_at = ?3 WHERE id = ?4",
                   c.is_favorite, c.favorited_at ? format_db(*c.favorited_at) : "",
                   format_db(c.updated_at), c.article_id);
      });
    } else {
      // Serves both "mark_read" and "mark_unread", since the value written comes from is_read and
      // not from the operation's name.
      apply_one(n, "更新Article已读状态失败: {}", [&] {
        db.execute("UPDATE articles SET is_read = ?1, read_at = ?2, updated_at = ?3 WHERE id = ?4",
                   c.is_read, c.read_at ? format_db(*c.read_at) : "", format_db(c.updated_at),
                   c.article_id);
      });
    }
  }
  for (const auto& c : r.highlights) {
    if (c.operation == "add") {
      // The server keeps no offsets; the page re-anchors a highlight by its quote and context.
      apply_one(n, "插入Highlight失败: {}", [&] {
        db.execute("INSERT OR IGNORE INTO highlights (id, article_id, text, prefix, suffix, color, context, created_at, updated_at, start_offset, end_offset)\n"
                   "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 0)",
                   c.global_id, c.article_id, c.text, c.prefix, c.suffix, c.color, c.context,
                   format_db(c.created_at), format_db(c.updated_at));
      });
    } else if (c.operation == "update") {
      // The article, the creation time and the offsets are not in the SET list, so an update keeps
      // what the row already has for them.
      apply_one(n, "更新Highlight失败: {}", [&] {
        db.execute("UPDATE highlights SET text = ?1, prefix = ?2, suffix = ?3, color = ?4, context = ?5, updated_at = ?6\n"
                   "                     WHERE id = ?7",
                   c.text, c.prefix, c.suffix, c.color, c.context, format_db(c.updated_at), c.global_id);
      });
    } else {
      apply_one(n, "删除Highlight失败: {}", [&] { db.execute("DELETE FROM highlights WHERE id = ?1", c.global_id); });
    }
  }
  for (const auto& c : r.reading_sessions) {
    // As with the other inserts, a session id already in the table is skipped but still counted,
    // so a repeated answer adds no second row.
    apply_one(n, "插入ReadingSession失败: {}", [&] {
      db.execute("INSERT OR IGNORE INTO reading_sessions (id, article_id, session_id, started_at, ended_at, duration_seconds)\n"
                 "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 c.global_id, c.article_id, c.session_id, format_db(c.started_at),
                 format_db(c.ended_at), c.duration_seconds);
    });
  }
  return n;
}

}  // namespace cv::sync

using namespace cv::sync;

// Checks the sign-in and the device registration, then collects, sends, applies and records, in
// that order. A failure at any step throws, so the steps after it do not run.
CV_COMMAND(perform_sync) {
  LOG_INFO(kTarget, "开始执行同步");
  auto cfg = load_config(ctx.state);
  require_sign_in(cfg);
  // Both ids must be stored before a sync may start, although only device_id goes into the
  // request; machine_id is just logged.
  if (!cfg.device_id || !cfg.machine_id) throw cv::Error("请先注册设备");
  LOG_INFO(kTarget, "同步配置检查通过");
  LOG_INFO(kTarget, "服务器: {}", cv::http::redact_url(cfg.server_url));
  LOG_INFO(kTarget, "设备 ID: Some({})", *cfg.device_id);
  LOG_INFO(kTarget, "Machine ID: Some({})", *cfg.machine_id);
  // Held in an optional because the client is constructed inside the try, to give a construction
  // error its own message, yet has to outlive that block.
  std::optional<ApiClient> client;
  try {
    client.emplace(ApiClientConfig{cfg.server_url, 30});
  } catch (const SyncError& e) {
    throw cv::Error(fmt::format("创建API客户端失败: {}", e.what()));
  }
  client->set_tokens(cfg.access_token, cfg.refresh_token);

  // The time of this run is taken before the changes are read, so a write made while the run
  // is under way is sent by the next one.
  const std::string sync_time = format_db(utc_now());
  auto since = parse_last_sync_at(cfg.last_sync_at);
  // This hold of the database ends once the rows are copied into changes, so the request below,
  // which may take up to its 30-second timeout, does not block other users of the database.
  SyncChanges changes =
      ctx.state.db->with([&](cv::sqlite::Database& db) { return collect_local_changes(db, since); });
  std::string body = write_sync_request(std::to_string(*cfg.device_id), since, changes);

  SyncResponse resp;
  try {
    resp = client->call_decoded("POST", "/api/v1/sync/full", true, body, read_sync_response);
  } catch (const SyncError& e) {
    fail_step("同步失败: ", e);
  }
  LOG_INFO(kTarget, "同步成功: sync_id={}, sync_at={}", resp.sync_id, format_log(resp.sync_at));
  LOG_INFO(kTarget, "服务端变更: feeds={}, articles={}, highlights={}, reading_sessions={}",
           resp.feeds.size(), resp.articles.size(), resp.highlights.size(), resp.reading_sessions.size());
  // Conflicts are reported in the log and nothing more: what gets written locally comes from the
  // four change lists alone.
  if (!resp.conflicts.empty()) {
    LOG_WARN(kTarget, "同步冲突: {} 个", resp.conflicts.size());
    for (const auto& c : resp.conflicts)
      LOG_WARN(kTarget, "冲突: {} - {} 字段, 本地={}, 服务端={}, 解决={}", entity_display_name(c.conflict_type),
               c.field, c.local_value, c.server_value, c.resolved_value);
  }
  std::size_t applied =
      ctx.state.db->with([&](cv::sqlite::Database& db) { return apply_server_changes(db, resp); });
  // Recorded only after the apply has succeeded. If the request or a statement fails, the old
  // last_sync_at stays, and the next run collects from that same earlier time again, so no local
  // change is skipped.
  ctx.state.db->with([&](cv::sqlite::Database& db) {
    try {
      // Writes this one key and not the configuration loaded at the start, so settings changed
      // while the request was running are kept. ON CONFLICT(key) needs a unique constraint on key,
      // and ?1 supplies the value for both the insert and the update.
      db.execute("INSERT INTO sync_config (key, value) VALUES ('last_sync_at', ?1)\n"
                 "             ON CONFLICT(key) DO UPDATE SET value = ?1, updated_at = CURRENT_TIMESTAMP",
                 sync_time);
    } catch (const cv::sqlite::Error& e) {
      throw cv::Error(fmt::format("更新同步时间失败: {}", e.what()));
    }
  });
  LOG_INFO(kTarget, "同步完成: applied {} changes", applied);
  cv::cmd::ordered_json o;
  o["success"] = true;
  o["message"] = fmt::format("同步完成，应用 {} 个变更", applied);
  // The number of statements that ran, as counted by apply_one, so it can be higher than the
  // number of rows that really changed.
  o["synced_items"] = applied;
  o["timestamp"] = sync_time;
  return o;
}

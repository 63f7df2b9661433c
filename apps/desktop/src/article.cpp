/*
 * Reads the article list and changes the read and favorite flags in the database, and turns
 * articles into JSON for the commands at the end. A command decodes its arguments, calls the cv
 * function of the same name, which works under the database lock, and encodes the result. Rows are
 * read by position, so the query and read_article_row must agree on the column order.
 * FetchingArticles is a process-wide set of article ids behind its own lock, giving an id one
 * claimant at a time.
 */
#include "article.hpp"

#include <fmt/format.h>

#include "commands.hpp"
#include "logging.hpp"
#include "platform/id_text.hpp"

namespace cv {

namespace {

// The first n characters (not bytes) of a UTF-8 text, for log excerpts.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    // Steps over the lead byte, then over the continuation bytes (10xxxxxx), so a valid character
    // is not split: with n = 1 and a text starting with a two-byte character, i ends at 2.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace

// An absent optional is written as null rather than left out, so the keys are the same for every
// article; ordered_json keeps them in the order set here.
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

// The indexes follow the column order of kArticleColumns; a column added or moved there must be
// added or moved here too.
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

std::int64_t parse_article_id(std::string_view text) {
  auto id = parse_i64(text);
  if (!id) throw Error(fmt::format("Invalid article ID: {}", id.error));
  return id.value;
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
      // "0", "-3" and "abc" all leave feed empty, and the list then covers every feed.
      if (parsed && parsed.value >= 1) feed = parsed.value;
    }
    const bool only_unread = input.only_unread.value_or(false);
    const bool only_favorite = input.only_favorite.value_or(false);
    // ?1 is in the text only when a feed is set, so the bind below must depend on the same
    // condition.
    if (feed) sql += " AND a.feed_id = ?1";
    if (only_unread) sql += " AND a.is_read = FALSE";
    if (only_favorite) sql += " AND a.is_favorite = TRUE";
    // SQLite sorts NULL below every value, so with DESC the articles without a date come last and
    // are the first to fall outside the 100.
    sql += " ORDER BY a.published_at DESC LIMIT 100";
    LOG_DEBUG(kArticleLog, "SQL: {}", sql);

    auto st = db.cached(sql);
    if (feed) st.bind(1, *feed);
    std::vector<Article> out;
    while (st.step()) out.push_back(read_article_row(st));

    LOG_DEBUG(kArticleLog, "get_articles query completed: feed_id={}, only_unread={}, only_favorite={}",
              input.feed_id.value_or("0"), only_unread, only_favorite);
    LOG_DEBUG(kArticleLog, "Total articles found: {}", out.size());
    for (std::size_t i = 0; i < out.size() && i < 10; ++i) {
      const auto& a = out[i];
      LOG_DEBUG(kArticleLog,
                "Article[{}]: id={}, title=\"{}\", content_html_len={}, has_fetched_at={}, content_source={}",
                i, a.id, first_chars(a.title, 30), a.content_html ? a.content_html->size() : 0,
                a.fetched_at.has_value(), a.content_source);
    }
    if (out.size() > 10) LOG_DEBUG(kArticleLog, "... and {} more articles (not logged)", out.size() - 10);
    return out;
  });
}

// The id is parsed before the database is touched, so a bad one throws without a write. An id with
// no row updates nothing and is not reported. The statement must take the flag as ?1 and the id as
// ?2.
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

// Sizes are in bytes: no content or 150 bytes of plain text gives true, while 200 bytes of plain
// text or a short "<p>Hi</p>" gives false.
bool needs_full_content(const std::optional<std::string>& html) {
  if (!html) return true;
  const bool has_tag = html->find('<') != std::string::npos && html->find('>') != std::string::npos;
  return html->size() < 200 && !has_tag;
}

bool is_valid_fetched_content(std::string_view html) {
  return html.size() >= 501 && html.find('<') != std::string_view::npos;
}

FetchingArticles& FetchingArticles::global() {
  static FetchingArticles f;
  return f;
}

// insert reports whether the id was new, and the test and the insertion share one lock, so of two
// callers at once only one gets true.
bool FetchingArticles::claim(std::int64_t id) {
  return set_.with([&](std::set<std::int64_t>& s) { return s.insert(id).second; });
}

void FetchingArticles::release(std::int64_t id) {
  set_.with([&](std::set<std::int64_t>& s) { s.erase(id); });
}

// The answer can be outdated once the lock is gone; whoever wants to own the id must use claim
// instead.
bool FetchingArticles::contains(std::int64_t id) {
  return set_.with([&](std::set<std::int64_t>& s) { return s.count(id) > 0; });
}

std::int64_t update_article_html(sqlite::Database& db, std::int64_t id, const std::string& html) {
  return db.execute("UPDATE articles SET content_html = ?1 WHERE id = ?2", html, id);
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
  // Created as an array, so an empty list is sent as [] and not as null.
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

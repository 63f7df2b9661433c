#pragma once
// Stored articles as the page sees them: the `Article` record, the article list, the read and
// favourite marks, and the full-content fetch of an article whose feed carried only a stub.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "articles/log_target.hpp"
#include "formats/json_decode.hpp"
#include "platform/poisonable.hpp"
#include "platform/sqlite.hpp"

namespace cv {

struct Article {
  std::int64_t id = 0;
  std::int64_t feed_id = 0;
  std::string title;
  std::string url;
  std::optional<std::string> author;
  std::optional<std::string> published_at;
  std::optional<std::string> fetched_at;
  std::optional<std::string> content_html;
  std::optional<std::string> summary;
  bool is_read = false;
  bool is_favorite = false;
  std::string created_at;
  std::string feed_title;
  std::optional<std::string> enclosure_url;
  std::optional<std::string> enclosure_type;
  std::string content_source;
};

nlohmann::ordered_json to_json(const Article& a);

// The sixteen columns of the article row, in record order, for "... FROM articles a JOIN feeds f".
inline constexpr const char* kArticleColumns =
    "a.id, a.feed_id, a.title, a.url, a.author, a.published_at, a.fetched_at, a.content_html, "
    "a.summary, a.is_read, a.is_favorite, a.created_at, f.title as feed_title, a.enclosure_url, "
    "a.enclosure_type, COALESCE(a.content_source, 'rss') as content_source";

// Strict: a value of the wrong SQL type throws the database layer's error.
Article read_article_row(const sqlite::Statement& st);

struct GetArticlesInput {
  std::optional<std::string> feed_id;
  std::optional<bool> only_unread;
  std::optional<bool> only_favorite;
};

std::vector<Article> get_articles(AppState& state, const GetArticlesInput& input);
void mark_article_read(AppState& state, std::string_view id, bool is_read);
void mark_article_favorite(AppState& state, std::string_view id, bool is_favorite);

// True when the stored HTML is only a stub and the article's page is worth downloading.
bool needs_full_content(const std::optional<std::string>& html);
// A fetched main content is kept only when it looks like a real page body.
bool is_valid_fetched_content(std::string_view html);

// The process-wide set of articles whose full content is being fetched. Whenever the database
// lock is held together with this one, the database lock was taken first.
class FetchingArticles {
 public:
  static FetchingArticles& global();
  // True when the id was free and is now claimed by the caller.
  bool claim(std::int64_t id);
  void release(std::int64_t id);
  bool contains(std::int64_t id);
  // For tests only.
  Poisonable<std::set<std::int64_t>>& set() { return set_; }

 private:
  Poisonable<std::set<std::int64_t>> set_;
};

// Downloads an article page and answers its extracted main content; throws cv::Error with the
// failure text. The commands use the page download of the extractor; tests pass their own.
using PageFetcher = std::function<std::string(const std::string& url)>;

struct FetchWait {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds limit{30000};
};

// Answers the article, first fetching its full content when the stored HTML is only a stub.
// Only one call per article fetches; a second one waits (polling) for the first to end.
std::optional<Article> get_article(AppState& state, std::int64_t id, const PageFetcher& fetch,
                                   const FetchWait& wait = {});
std::optional<Article> get_article_from_db(AppState& state, std::int64_t id);
// Fetches ahead, one article after the other; answers how many were stored.
std::int64_t prefetch_article_content(AppState& state, const std::vector<std::string>& ids,
                                      const PageFetcher& fetch,
                                      std::chrono::milliseconds pause = std::chrono::milliseconds(500));

}  // namespace cv

template <>
struct cv::json::Decoder<cv::GetArticlesInput> {
  static cv::GetArticlesInput decode(const nlohmann::json& v);
};

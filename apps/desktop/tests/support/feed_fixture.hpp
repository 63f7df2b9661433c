/*
 * Lets a test put a feed into the database and look at the result: add_feed_url() inserts the
 * feed's row, store() parses a document's text against that row's id, and articles() and
 * feed_text() read back what was written. The database work runs in lambdas given to the inherited
 * sql(), whose results come back as plain values.
 */
#pragma once
// The article fixture with an HTTP client, the feed documents of tests/fixtures/feeds/, and
// readers of what a refresh stored.
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "feeds/rss.hpp"
#include "platform/http.hpp"
#include "support/article_fixture.hpp"

namespace cv::testing {

struct FeedFixture : ArticleFixture {
  struct Stored {
    std::string title, url, author, published_at, summary, content_html, enclosure_url, enclosure_type,
        content_source;
  };

  FeedFixture() { state.http_client = std::make_shared<cv::http::Client>(); }

  // Reads in binary so the document's bytes arrive unchanged; a name that cannot be opened gives
  // an empty string, not an error.
  static std::string fixture(const std::string& name) {
    std::ifstream in(std::string(CORVELLA_FIXTURES) + "/feeds/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::int64_t add_feed_url(std::int64_t id, const std::string& url) {
    sql([&](cv::sqlite::Database& db) {
      db.execute("INSERT INTO feeds (id, title, url) VALUES (?1, ?2, ?3)", id, "Feed", url);
    });
    return id;
  }
  std::optional<std::uint64_t> store(std::int64_t feed_id, const std::string& text) {
    return sql([&](cv::sqlite::Database& db) { return cv::rss::parse_and_store_feed(db, feed_id, text); });
  }
  std::vector<Stored> articles(std::int64_t feed_id) {
    return sql([&](cv::sqlite::Database& db) {
      auto st = db.prepare(
          "SELECT title, url, author, published_at, summary, content_html, enclosure_url, enclosure_type, "
          "content_source FROM articles WHERE feed_id = ?1 ORDER BY id");
      st.bind(1, feed_id);
      std::vector<Stored> out;
      // The indexes follow the SELECT list, and the braces fill Stored in its field order, so a
      // new column must be added at the same position in all three.
      while (st.step())
        out.push_back({st.get_text(0), st.get_text(1), st.get_text(2), st.get_text(3), st.get_text(4),
                       st.get_text(5), st.get_text(6), st.get_text(7), st.get_text(8)});
      return out;
    });
  }
  std::optional<std::string> feed_text(std::int64_t id, const char* column) {
    return sql([&](cv::sqlite::Database& db) {
      // A placeholder can stand only for a value, so the column name is joined into the statement;
      // pass a literal name.
      return db.query_row(std::string("SELECT ") + column + " FROM feeds WHERE id = ?1",
                          [](cv::sqlite::Statement& s) { return s.get_opt_text(0); }, id);
    });
  }
};

}  // namespace cv::testing

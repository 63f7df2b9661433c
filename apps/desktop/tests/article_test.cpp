/*
 * These tests cover the rules for judging article text and the commands that list and mark
 * articles. The list tests fill a fixture database, ask through the command or through
 * get_articles directly, and check filtering, order, the limit of 100 and the shape of a record.
 * One test captures the SQL from the log and asks SQLite for its plan, so that a change which
 * brings back sorting is noticed even when the results stay right. The marking tests read the
 * flags back from the table.
 */
#include "articles/article.hpp"

#include <gtest/gtest.h>

#include "logging/log_filter.hpp"
#include "logging/logging_setup.hpp"
#include "support/article_fixture.hpp"

using cv::testing::ArticleFixture;
using nlohmann::json;

TEST(NeedsFullContent, StubAndValidityBoundaries) {
  EXPECT_TRUE(cv::needs_full_content(std::nullopt));
  EXPECT_TRUE(cv::needs_full_content(std::string()));
  EXPECT_TRUE(cv::needs_full_content(std::string(199, 'a')));
  EXPECT_FALSE(cv::needs_full_content(std::string(200, 'a')));
  // An unclosed '<' is counted as plain text, so 150 bytes are still a stub. With a closed tag, 3
  // + 140 + 4 = 147 bytes are enough.
  EXPECT_TRUE(cv::needs_full_content("<" + std::string(149, 'a')));
  EXPECT_FALSE(cv::needs_full_content("<p>" + std::string(140, 'a') + "</p>"));

  EXPECT_FALSE(cv::is_valid_fetched_content("<p>" + std::string(493, 'a') + "</p>"));  // 500 bytes
  EXPECT_TRUE(cv::is_valid_fetched_content("<" + std::string(500, 'a')));             // 501 bytes
  // Length alone is not enough: a downloaded page without any '<' is refused.
  EXPECT_FALSE(cv::is_valid_fetched_content(std::string(2000, 'a')));
}

struct ArticleList : ArticleFixture {};

TEST_F(ArticleList, FeedFilterFallsBackToAllFeeds) {
  add_feed(17);
  add_feed(18);
  add_article({.id = 1, .feed_id = 17});
  add_article({.id = 2, .feed_id = 18});
  // Text that is not a positive number means no feed filter, and a leading blank is enough to
  // spoil it. A sign or leading zeros are accepted. "99" is a valid number for a feed that does
  // not exist, so it gives an empty list and not all articles.
  struct Case {
    json feed_id;
    std::size_t count;
  } cases[] = {{nullptr, 2}, {"0", 2}, {"-3", 2}, {"abc", 2}, {"", 2}, {" 17", 2},
               {"17", 1},    {"+17", 1}, {"017", 1}, {"99", 0}};
  for (const auto& c : cases) {
    auto list = ok("get_articles", {{"input", {{"feedId", c.feed_id}}}});
    EXPECT_EQ(list.size(), c.count) << c.feed_id.dump();
  }
  // The id must be sent as text; a JSON number is refused before any query.
  EXPECT_NE(err("get_articles", {{"input", {{"feedId", 17}}}}).find("invalid args `input`"), std::string::npos);
}

TEST_F(ArticleList, NewestHundredFirstWithFlagsAndRecordForm) {
  add_feed(5, "Own title");
  sql([](cv::sqlite::Database& db) { db.execute("UPDATE feeds SET custom_title = 'Custom' WHERE id = 5"); });
  for (int i = 0; i < 150; ++i) {
    char date[40];
    // Article 1000 + i is dated i seconds after midnight, so a higher id is newer: i = 149 gives
    // 00:02:29.
    std::snprintf(date, sizeof date, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    add_article({.id = 1000 + i, .feed_id = 5, .published_at = std::string(date),
                 .is_favorite = i % 2 == 0, .is_read = i % 3 == 0});
  }
  add_article({.id = 5000, .feed_id = 5, .published_at = std::nullopt});
  // Larger than 2^53, where numbers in JavaScript lose exact digits. That is why ids are answered
  // as strings.
  const std::int64_t big = 7205759403792793600;
  add_article({.id = big, .feed_id = 5, .published_at = "2027-01-01T00:00:00+00:00", .content_source = std::nullopt});

  auto all = ok("get_articles", {{"input", json::object()}});
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0]["id"], std::to_string(big));
  // A NULL source is reported as "rss".
  EXPECT_EQ(all[0]["content_source"], "rss");
  EXPECT_EQ(all[1]["id"], "1149");
  // The big id takes the first place and 1149 down to 1051 the other 99, so the undated article
  // falls outside the limit.
  EXPECT_EQ(all[99]["id"], "1051");

  std::vector<std::string> keys;
  for (auto& [k, v] : all[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "feed_id", "title", "url", "author", "published_at",
                                            "fetched_at", "content_html", "summary", "is_read", "is_favorite",
                                            "created_at", "feed_title", "enclosure_url", "enclosure_type",
                                            "content_source"}));
  // The feed's own title is answered even though a custom one is set.
  EXPECT_EQ(all[1]["feed_title"], "Own title");
  EXPECT_TRUE(all[1]["fetched_at"].is_null());

  auto both = ok("get_articles", {{"input", {{"onlyUnread", true}, {"onlyFavorite", true}, {"feedId", "5"}}}});
  for (const auto& a : both) {
    EXPECT_FALSE(a["is_read"].get<bool>());
    EXPECT_TRUE(a["is_favorite"].get<bool>());
  }
  EXPECT_EQ(both.size(), 50u);  // even and not a multiple of 3: 50 of 150
  auto unread_null = ok("get_articles", {{"input", {{"onlyUnread", nullptr}}}});
  EXPECT_EQ(unread_null.size(), 100u);

  // The NULL published_at comes after every dated article.
  sql([](cv::sqlite::Database& db) { db.execute("DELETE FROM articles WHERE id >= 1002 AND id < 5000"); });
  auto rest = ok("get_articles", {{"input", json::object()}});
  EXPECT_EQ(rest.back()["id"], "5000");
}

// The eight filter combinations: feed 1 or none, unread only, favourites only.
std::vector<cv::GetArticlesInput> every_filter() {
  std::vector<cv::GetArticlesInput> out;
  // Bit 1 sets the feed, bit 2 unread, bit 4 favourites. Expected lists elsewhere are indexed by
  // this number: 5 = 1 + 4 is feed 1 with favourites.
  for (int bits = 0; bits < 8; ++bits) {
    cv::GetArticlesInput in;
    if (bits & 1) in.feed_id = "1";
    if (bits & 2) in.only_unread = true;
    if (bits & 4) in.only_favorite = true;
    out.push_back(in);
  }
  return out;
}

TEST_F(ArticleList, EqualTimesComeInTheOrderOfTheirFilter) {
  add_feed(1);
  add_feed(2);
  const std::string t = "2026-01-01T00:00:00+00:00";
  // The rows are inserted with their ids out of order, so insertion order cannot be mistaken for
  // either tie order. Six share one time, 9 is newer and 7 has no date.
  struct Row {
    std::int64_t id, feed;
    std::optional<std::string> at;
    bool read, favorite;
  } rows[] = {
      {4, 1, t, false, false}, {1, 1, t, false, true}, {6, 2, t, true, false},
      {3, 2, t, false, true},  {5, 1, t, false, true}, {2, 1, t, true, true},
      {9, 1, "2026-02-01T00:00:00+00:00", false, true}, {7, 1, std::nullopt, false, true},
  };
  for (const auto& r : rows)
    add_article({.id = r.id, .feed_id = r.feed, .published_at = r.at, .is_favorite = r.favorite, .is_read = r.read});

  // Ties by descending id in the whole list and among the favourites, by ascending id as soon as
  // a feed or the unread filter applies; the undated article always last.
  const std::vector<std::vector<std::int64_t>> want = {
      {9, 6, 5, 4, 3, 2, 1, 7},  // all
      {9, 1, 2, 4, 5, 7},        // feed 1
      {9, 1, 3, 4, 5, 7},        // unread
      {9, 1, 4, 5, 7},           // feed 1, unread
      {9, 5, 3, 2, 1, 7},        // favourites
      {9, 1, 2, 5, 7},           // feed 1, favourites
      {9, 1, 3, 5, 7},           // unread favourites
      {9, 1, 5, 7},              // feed 1, unread favourites
  };
  auto filters = every_filter();
  for (std::size_t i = 0; i < filters.size(); ++i) {
    std::vector<std::int64_t> ids;
    for (const auto& a : cv::get_articles(state, filters[i])) ids.push_back(a.id);
    EXPECT_EQ(ids, want[i]) << "filter " << i;
  }
}

TEST_F(ArticleList, EveryFilterReadsAnIndexInListOrder) {
  add_feed(1);
  std::vector<std::string> statements;
  // The sink receives a pointer to this filter, so it has to stay alive until the sink is removed.
  // Level trace lets the SQL statements through.
  auto all = cv::log::Filter::parse_lenient("trace");
  cv::log::detail::set_test_sink([&](const cv::log::Record& r) {
    if (r.message.starts_with("SQL: ")) statements.emplace_back(r.message.substr(5));
  }, &all);
  for (const auto& in : every_filter()) cv::get_articles(state, in);
  // Removed before the plans are requested, so that those statements are not collected too, and
  // because the sink refers to local variables.
  cv::log::detail::set_test_sink({});

  // One statement per filter; this also keeps the loop below from passing on an empty list.
  ASSERT_EQ(statements.size(), 8u);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& s = statements[i];
    std::string plan;
    sql([&](cv::sqlite::Database& db) {
      // Explaining does not run the statement, so its parameters can stay unbound. Column 3 holds
      // the readable text of each plan step.
      auto st = db.prepare("EXPLAIN QUERY PLAN " + s);
      while (st.step()) plan += st.get_text(3) + "\n";
    });
    // No sort of all matching rows: the articles come off an index already newest first.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << s << "\n" << plan;
    // The leading "a" is the alias of the articles table in the statement, so an index used on
    // another table does not satisfy this.
    EXPECT_NE(plan.find("a USING INDEX idx_articles_"), std::string::npos) << s << "\n" << plan;
  }
}

TEST_F(ArticleList, MarksValidateIdsAndChangeOneFlag) {
  add_feed(1);
  add_article({.id = 10, .feed_id = 1});
  EXPECT_TRUE(ok("mark_article_read", {{"id", "10"}, {"isRead", true}}).is_null());
  // Marking an article that is already read succeeds again.
  EXPECT_TRUE(ok("mark_article_read", {{"id", "10"}, {"isRead", true}}).is_null());
  EXPECT_TRUE(ok("mark_article_favorite", {{"id", "+10"}, {"isFavorite", true}}).is_null());
  // A well-formed id without an article is not an error; nothing is changed and the answer is
  // still null.
  EXPECT_TRUE(ok("mark_article_favorite", {{"id", "999"}, {"isFavorite", true}}).is_null());
  auto flags = sql([](cv::sqlite::Database& db) {
    return db.query_row("SELECT is_read, is_favorite, read_at FROM articles WHERE id = 10",
                        [](auto& st) { return std::tuple(st.get_int64(0), st.get_int64(1), st.is_null(2)); });
  });
  // Both flags are set, so the second command did not clear the first. The third value says that
  // read_at stays NULL after the article is marked as read.
  EXPECT_EQ(flags, std::tuple(std::int64_t{1}, std::int64_t{1}, true));
  EXPECT_EQ(err("mark_article_read", {{"id", "12a"}, {"isRead", true}}),
            "Invalid article ID: invalid digit found in string");
  // An empty id has its own message, distinct from the one for a bad digit.
  EXPECT_EQ(err("mark_article_favorite", {{"id", ""}, {"isFavorite", false}}),
            "Invalid article ID: cannot parse integer from empty string");
}

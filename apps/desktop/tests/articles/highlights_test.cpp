/*
 * Sends the highlight commands their JSON arguments and follows a highlight from creation through
 * both lists to deletion, then checks the errors for input they refuse. The fixture supplies a
 * single article, 42, and `input` builds a complete argument that the tests then bend. Ids travel
 * as strings in both directions, offsets as whole numbers.
 */
#include "articles/highlights.hpp"

#include <gtest/gtest.h>

#include "support/article_fixture.hpp"

using nlohmann::json;

struct Highlights : cv::testing::ArticleFixture {
  Highlights() {
    add_feed(1, "Own");
    // The custom title differs from the feed's own, so the "Own" expected below shows which of the
    // two a highlight carries.
    sql([](cv::sqlite::Database& db) { db.execute("UPDATE feeds SET custom_title = 'Mine' WHERE id = 1"); });
    add_article({.id = 42, .feed_id = 1});
  }
  // The id is taken as JSON so that a test can also pass a bare number. The offsets are negative
  // and run backwards on purpose: they must come back unchanged.
  json input(json article_id) {
    return {{"article_id", article_id}, {"text", "passage"}, {"color", "#FF0000"},
            {"start_offset", -5}, {"end_offset", -9}};
  }
};

TEST_F(Highlights, CreateListDeleteRoundTrip) {
  // The sign is accepted when the id is parsed, and the answer gives the plain form "42".
  auto h = ok("create_highlight", {{"input", input("+42")}});
  EXPECT_EQ(h["article_id"], "42");
  ASSERT_TRUE(h["id"].is_string());
  // Optional texts that were not sent come back as empty strings, not as null.
  EXPECT_EQ(h["prefix"], "");
  EXPECT_EQ(h["suffix"], "");
  EXPECT_EQ(h["context"], "");
  EXPECT_EQ(h["start_offset"], -5);
  EXPECT_EQ(h["end_offset"], -9);
  EXPECT_EQ(h["article_title"], "Article 42");
  EXPECT_EQ(h["feed_title"], "Own");
  EXPECT_EQ(h["created_at"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS", UTC
  // The names are compared in sequence, so a field that moves fails the test as well as one that
  // is missing.
  std::vector<std::string> keys;
  for (auto& [k, v] : h.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "article_id", "text", "prefix", "suffix", "context", "color",
                                            "start_offset", "end_offset", "created_at", "article_title",
                                            "feed_title"}));

  auto in2 = input("42");
  in2["prefix"] = "before";
  in2["suffix"] = nullptr;
  auto h2 = ok("create_highlight", {{"input", in2}});
  EXPECT_EQ(h2["prefix"], "before");
  // Creation times have a resolution of one second, so two highlights made in a row could tie.
  // Moving the first, the one with no prefix, back to 2020 makes both list orders certain.
  sql([](cv::sqlite::Database& db) {
    db.execute("UPDATE highlights SET created_at = '2020-01-01 00:00:00' WHERE prefix = ''");
  });

  auto all = ok("get_highlights", json::object());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], h2["id"]);  // newest first
  auto by_article = ok("get_highlights_by_article", {{"articleId", "42"}});
  ASSERT_EQ(by_article.size(), 2u);
  EXPECT_EQ(by_article[0]["id"], h["id"]);  // oldest first
  EXPECT_EQ(ok("get_highlights_by_article", {{"articleId", "7"}}).size(), 0u);

  EXPECT_TRUE(ok("delete_highlight", {{"id", h["id"]}}).is_null());
  // Deleting an id that has no row succeeds quietly.
  EXPECT_TRUE(ok("delete_highlight", {{"id", "123"}}).is_null());
  EXPECT_EQ(ok("get_highlights", json::object()).size(), 1u);

  // Highlights go with their article.
  sql([](cv::sqlite::Database& db) { db.execute("DELETE FROM articles WHERE id = 42"); });
  EXPECT_EQ(ok("get_highlights", json::object()).size(), 0u);
}

TEST_F(Highlights, RefusesBadInput) {
  auto frame = [](const std::string& reason) {
    return "invalid args `input` for command `create_highlight`: " + reason;
  };
  EXPECT_EQ(err("create_highlight", {{"input", input("abc")}}), frame("invalid digit found in string"));
  EXPECT_EQ(err("create_highlight", {{"input", input("")}}), frame("cannot parse integer from empty string"));
  EXPECT_NE(err("create_highlight", {{"input", input(42)}}).find("a string"), std::string::npos);
  auto fraction = input("42");
  fraction["start_offset"] = 3.5;
  // An empty reason leaves just the frame, so this checks which argument is blamed and not the
  // wording.
  EXPECT_NE(err("create_highlight", {{"input", fraction}}).find(frame("")), std::string::npos);
  auto missing = input("42");
  missing.erase("color");
  EXPECT_EQ(err("create_highlight", {{"input", missing}}), frame("missing field `color`"));

  // Article 9 is a well-formed id with no row, so it passes the parsing and the database refuses
  // it. The count after it shows that no refused call left a highlight behind.
  EXPECT_EQ(err("create_highlight", {{"input", input("9")}}), "FOREIGN KEY constraint failed");
  EXPECT_EQ(sql([](cv::sqlite::Database& db) {
              return db.query_row("SELECT COUNT(*) FROM highlights", [](auto& st) { return st.get_int64(0); });
            }),
            0);
  EXPECT_EQ(err("get_highlights_by_article", {{"articleId", "12x"}}),
            "Invalid article ID: invalid digit found in string");
  // Unlike the article id above, this message gives no reason for the failed parse.
  EXPECT_EQ(err("delete_highlight", {{"id", "x"}}), "Invalid highlight ID");

  // A row written by another writer with a NULL colour fails the whole list.
  sql([](cv::sqlite::Database& db) {
    db.execute("INSERT INTO highlights (id, article_id, text, color, start_offset, end_offset) "
               "VALUES (1, 42, 't', NULL, 0, 1)");
  });
  EXPECT_FALSE(call("get_highlights", json::object()).ok);
}

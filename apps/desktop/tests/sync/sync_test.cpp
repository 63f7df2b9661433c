/*
 * Runs full syncs against a fake server and checks three things: the request body sent, the rows
 * left in the local database and the stored last_sync_at. Changes travel from one device's tables
 * into a request, through the server, and into the other device's tables. The tests also feed
 * read_sync_response malformed answers directly, and pass extreme dates through a whole run to see
 * them stored and sent back unchanged. A state must have its server address set and be logged in
 * before perform_sync can work, and the steps in each test depend on those before them.
 */
#include "sync/sync.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/sync_state.hpp"
#include "sync/sync_time.hpp"

using nlohmann::json;
using namespace cv::sync;
using cv::testing::point_at;
using cv::testing::row;
using cv::testing::seed_articles;

// The two states have separate databases but share one server and one account. Both start with the
// same feed and article, so a change made on one has a row to land on in the other.
TEST(SyncFull, TwoDevicesExchangeMarksFeedsAndKeepTheirCursor) {
  cv::testing::SyncServer server;
  auto a = cv::testing::make_state();
  auto b = cv::testing::make_state();
  seed_articles(*a);
  seed_articles(*b);
  point_at(*a, server);
  point_at(*b, server);
  // The account lives on the server, so one registration serves both devices, and each then logs
  // in for itself.
  ASSERT_TRUE(cv::testing::call(*a, "register", {{"email", "u@example.org"}, {"password", "pw"}}).ok);
  for (auto* s : {a.get(), b.get()}) {
    auto l = cv::testing::call(*s, "login", {{"email", "u@example.org"}, {"password", "pw"}});
    ASSERT_TRUE(l.ok) << l.error();
  }

  // First run: nothing to send, the time is stored.
  auto first = cv::testing::call(*a, "perform_sync");
  ASSERT_TRUE(first.ok) << first.error();
  // The ordered parser keeps the keys as they were sent, so the dump below also checks their
  // order. Plain json would sort them and put articles before feeds.
  auto body = nlohmann::ordered_json::parse(server.requests_to("/api/v1/sync/full").back().body);
  EXPECT_TRUE(body["last_sync_at"].is_null());
  EXPECT_EQ(body["device_id"], "501");
  EXPECT_EQ(body["changes"].dump(), R"({"feeds":[],"articles":[],"highlights":[],"reading_sessions":[]})");
  EXPECT_EQ(first.value["message"], "同步完成，应用 0 个变更");
  EXPECT_EQ(first.value["timestamp"], row(*a, "SELECT value FROM sync_config WHERE key = 'last_sync_at'"));
  // Gives B a stored time of its own before A changes anything.
  ASSERT_TRUE(cv::testing::call(*b, "perform_sync").ok);

  // A marks the article read; the server's answer (a far future time) is stored and then sent.
  server.script("/api/v1/articles/42/read",
                {200, R"({"article_id":42,"is_read":true,"is_favorite":false,"read_at":"2099-01-01T08:00:00+08:00","updated_at":"2099-01-01T08:00:00+08:00"})"});
  ASSERT_TRUE(cv::testing::call(*a, "update_read_status", {{"articleId", "42"}, {"isRead", true}}).ok);
  // 08:00 at +08:00 is midnight UTC, and the column holds the UTC form with a +00:00 suffix.
  EXPECT_EQ(row(*a, "SELECT read_at FROM articles WHERE id = 42"), "2099-01-01T00:00:00+00:00");
  a->db->with([](cv::sqlite::Database& db) {
    // 09:00 at +09:00 is midnight UTC on the first day of 2099, well after the time stored by the
    // first run, so the row counts as changed since then.
    db.execute("INSERT INTO reading_sessions (id, article_id, started_at, ended_at, duration_seconds) "
               "VALUES (7, 42, '2099-01-01T09:00:00+09:00', '2099-01-01T09:05:00+09:00', 300)");
    db.execute("INSERT INTO reading_sessions (id, article_id, started_at) VALUES (8, 42, '2099-01-01T09:00:00+09:00')");
    // This creation time has a space and no zone, a form that parse_datetime refuses, yet the
    // highlight must still be sent.
    db.execute("INSERT INTO highlights (id, article_id, text, start_offset, end_offset, created_at) "
               "VALUES (3, 42, 'quote', 1, 6, '2099-01-01 00:00:00')");
  });
  auto second = cv::testing::call(*a, "perform_sync");
  ASSERT_TRUE(second.ok) << second.error();
  body = nlohmann::ordered_json::parse(server.requests_to("/api/v1/sync/full").back().body);
  ASSERT_EQ(body["changes"]["articles"].size(), 1u);
  EXPECT_EQ(body["changes"]["articles"][0].dump(),
            R"({"url":"https://example.org/a","feed_url":"https://example.org/feed","operation":"mark_read","local_id":42,"is_read":true,"is_favorite":false,"updated_at":"2099-01-01T00:00:00Z"})");
  ASSERT_EQ(body["changes"]["reading_sessions"].size(), 1u);  // the open session waits for its end
  // The session id on the wire is built from the local row id, here 7.
  EXPECT_EQ(body["changes"]["reading_sessions"][0]["session_id"], "session-7");
  EXPECT_EQ(body["changes"]["reading_sessions"][0]["started_at"], "2099-01-01T00:00:00Z");
  ASSERT_EQ(body["changes"]["highlights"].size(), 1u);
  // The highlight names its article by local id, unlike the article change above, which carries
  // the real URL.
  EXPECT_EQ(body["changes"]["highlights"][0]["article_url"], "article://42");
  EXPECT_TRUE(body["changes"]["highlights"][0]["global_id"].is_null());

  // B receives the mark, the session and the highlight (stored with offsets 0).
  auto third = cv::testing::call(*b, "perform_sync");
  ASSERT_TRUE(third.ok) << third.error();
  EXPECT_EQ(third.value["synced_items"], 3);
  EXPECT_EQ(row(*b, "SELECT is_read FROM articles WHERE id = 42"), "1");
  EXPECT_EQ(row(*b, "SELECT updated_at FROM articles WHERE id = 42"), "2099-01-01T00:00:00+00:00");
  EXPECT_EQ(row(*b, "SELECT duration_seconds FROM reading_sessions WHERE id = 7"), "300");
  EXPECT_EQ(row(*b, "SELECT start_offset FROM highlights WHERE id = 3"), "0");
  std::string b_last = row(*b, "SELECT value FROM sync_config WHERE key = 'last_sync_at'");

  // A server error keeps the stored time, and the next run sends the same time again.
  server.script("/api/v1/sync/full", {500, "busy", "text/plain"});
  // The plain text body of the failed answer ends up in the message. The scripted answer serves
  // one request, so the run below succeeds without another script.
  EXPECT_EQ(cv::testing::call(*b, "perform_sync").error(), "同步失败: 服务器错误: busy");
  EXPECT_EQ(row(*b, "SELECT value FROM sync_config WHERE key = 'last_sync_at'"), b_last);
  // Read this before the next run, because back() would then return that run's request.
  auto sent_after_error = json::parse(server.requests_to("/api/v1/sync/full").back().body)["last_sync_at"];
  ASSERT_TRUE(cv::testing::call(*b, "perform_sync").ok);
  EXPECT_EQ(json::parse(server.requests_to("/api/v1/sync/full").back().body)["last_sync_at"], sent_after_error);
  // The database holds the +00:00 form and the request the Z form, so the stored text is parsed
  // and written again before the comparison.
  EXPECT_EQ(sent_after_error, format_z(*parse_datetime(b_last)));

  // A feed the server adds reaches B; its delete cascades to the feed's articles.
  server.push_feed_change({{"global_id", 9001}, {"operation", "add"}, {"url", "https://new.example/rss"},
                           {"data", {{"title", "New"}}}, {"updated_at", "2026-12-15T10:00:00Z"}});
  ASSERT_TRUE(cv::testing::call(*b, "perform_sync").ok);
  // The server's global_id becomes the local row id. The change carried only a title, so is_pinned
  // falls back to 0.
  EXPECT_EQ(row(*b, "SELECT title FROM feeds WHERE id = 9001"), "New");
  EXPECT_EQ(row(*b, "SELECT is_pinned FROM feeds WHERE id = 9001"), "0");
  // This change uses other accepted shapes: the operation as an object with one key, and the data
  // as an array of five values. The url "x" fits no feed, so the delete has to find its row by the
  // id 10.
  server.push_feed_change({{"global_id", 10}, {"operation", {{"delete", nullptr}}}, {"url", "x"},
                           {"data", json::array({nullptr, nullptr, nullptr, nullptr, nullptr})},
                           {"updated_at", "2026-12-15T10:00:00Z"}});
  ASSERT_TRUE(cv::testing::call(*b, "perform_sync").ok);
  EXPECT_EQ(row(*b, "SELECT COUNT(*) FROM articles"), "0");
  // The session B received for article 42 goes too, two levels below the deleted feed.
  EXPECT_EQ(row(*b, "SELECT COUNT(*) FROM reading_sessions"), "0");
}

TEST(SyncFull, AnswersThatDoNotReadApplyNothing) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"sync_id":"s","server_changes":{"feeds":[],"articles":[],"highlights":[],"reading_sessions":[]}})",
       "missing field `sync_at`"},
      {R"({"sync_id":"s","sync_at":"2025-03-01T08:15:30Z","server_changes":{"feeds":[],"articles":[],"reading_sessions":[]},"conflicts":[]})",
       "missing field `highlights`"},
      {R"({"sync_id":"s","sync_at":"2025-03-01T08:15:30Z","server_changes":{"feeds":[],"articles":[],"highlights":[],"reading_sessions":[{"global_id":1,"operation":"update","article_id":1,"session_id":"x","started_at":"2025-03-01T08:15:30Z","ended_at":"2025-03-01T08:15:30Z","duration_seconds":1,"created_at":"2025-03-01T08:15:30Z"}]},"conflicts":[]})",
       "unknown variant `update`, expected `add`"},
      {R"({"sync_id":"s","sync_at":"2025-03-01T08:15:30Z","server_changes":[[],[],[],[]],"conflicts":[{"conflict_type":"Feed","local_item_id":1,"field":"f","local_value":"a","server_value":"b","resolved_value":"b","resolution_strategy":"merge"}]})",
       "unknown variant `Feed`, expected one of `feed`, `article`, `highlight`, `reading_session`"},
      {R"({"sync_id":"s","sync_at":"2025-03-01T08:15:30Z","server_changes":{"feeds":[[1,"add","u",{}]],"articles":[],"highlights":[],"reading_sessions":[]},"conflicts":[]})",
       "invalid length 4, expected struct ServerFeedChange with 5 elements"},
  };
  // Each answer must throw with the exact message. The first lacks both sync_at and conflicts, and
  // sync_at is the one named. The fourth gives server_changes as four bare arrays, which is
  // accepted, so the error comes from the capital letter in "Feed".
  for (const auto& c : cases) {
    try {
      read_sync_response(cv::json::parse_strict(c.body));
      FAIL() << c.body;
    } catch (const cv::json::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The operation says mark_unread while is_read is true, and the reader keeps the field as sent.
  // The extra status key is ignored.
  auto ok = read_sync_response(cv::json::parse_strict(
      R"({"sync_id":"s","sync_at":"2025-03-01 08:15:30 UTC","server_changes":{"feeds":[],"articles":[{"global_id":1,"article_id":42,"operation":"mark_unread","url":"u","is_read":true,"is_favorite":false,"read_at":null,"updated_at":"2025-03-01T16:15:30+08:00"}],"highlights":[],"reading_sessions":[]},"conflicts":[],"status":"ok"})"));
  ASSERT_EQ(ok.articles.size(), 1u);
  EXPECT_TRUE(ok.articles[0].is_read);
  EXPECT_EQ(format_z(ok.articles[0].updated_at), "2025-03-01T08:15:30Z");
}

TEST(SyncFull, FarDatesInTheAnswerAreKeptAndSentBackExactly) {
  cv::testing::SyncServer server;
  auto s = cv::testing::make_state();
  point_at(*s, server);
  ASSERT_TRUE(cv::testing::call(*s, "register", {{"email", "u@example.org"}, {"password", "pw"}}).ok);
  ASSERT_TRUE(cv::testing::call(*s, "login", {{"email", "u@example.org"}, {"password", "pw"}}).ok);
  ASSERT_TRUE(cv::testing::call(*s, "perform_sync").ok);

  // Builds a complete answer with a single added feed. The id is part of the feed's URL, so the
  // last step can look each feed up by it.
  auto answer = [](const std::string& sync_at, int id, const std::string& updated_at) {
    return json{{"sync_id", "s"},
                {"sync_at", sync_at},
                {"server_changes",
                 {{"feeds", json::array({{{"global_id", id}, {"operation", "add"}, {"url", "https://far.example/" + std::to_string(id)},
                                          {"data", {{"title", "Far"}}}, {"updated_at", updated_at}}})},
                  {"articles", json::array()},
                  {"highlights", json::array()},
                  {"reading_sessions", json::array()}}},
                {"conflicts", json::array()}}
        .dump();
  };
  const std::string now = "2025-03-01T08:15:30Z";
  struct Case {
    std::string sync_at, updated_at, stored;
  } cases[] = {
      {now, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
      {now, "2300-01-01T00:00:00.5Z", "2300-01-01T00:00:00.500+00:00"},
      {now, "1600-06-30T12:00:00Z", "1600-06-30T12:00:00+00:00"},
      {now, "2262-04-11T23:47:17Z", "2262-04-11T23:47:17+00:00"},
      {now, "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191+00:00"},
      // An offset can carry the instant out of the four-digit years; its year keeps its sign.
      {now, "0000-01-01T00:00:00+23:59", "-0001-12-31T00:01:00+00:00"},
      {now, "9999-12-31T23:59:59.000001-23:59", "+10000-01-01T23:58:59.000001+00:00"},
      {"9999-12-31T23:59:59.999999999Z", now, "2025-03-01T08:15:30+00:00"},
  };
  int id = 9001;
  // Fractions are stored with three, six or nine digits, so .5 becomes .500. Midnight opening year
  // 0000 at +23:59 lies 23 hours 59 minutes earlier in UTC, at 00:01 on the last day of year -1.
  for (const auto& c : cases) {
    server.script("/api/v1/sync/full", {200, answer(c.sync_at, id, c.updated_at)});
    auto r = cv::testing::call(*s, "perform_sync");
    ASSERT_TRUE(r.ok) << c.sync_at << " " << c.updated_at << " -> " << r.error();
    EXPECT_EQ(row(*s, "SELECT updated_at FROM feeds WHERE id = " + std::to_string(id)), c.stored) << c.updated_at;
    // A fresh id gives each case its own feed row, so no case overwrites an earlier one.
    ++id;
  }

  // The next run sends the feeds changed after the last one back with their times as read.
  ASSERT_TRUE(cv::testing::call(*s, "perform_sync").ok);
  auto body = json::parse(server.requests_to("/api/v1/sync/full").back().body);
  std::map<std::string, std::string> sent;
  // Keyed by URL, so the check depends neither on the order of the feeds nor on which others are
  // sent. The last answer's sync_at was the end of 9999, yet feeds dated 2300 and 2262 still go
  // out, so that time is not the cut-off.
  for (const auto& f : body["changes"]["feeds"]) sent[f["url"]] = f["updated_at"];
  EXPECT_EQ(sent["https://far.example/9001"], "9999-12-31T23:59:59Z");
  EXPECT_EQ(sent["https://far.example/9002"], "2300-01-01T00:00:00.500Z");
  EXPECT_EQ(sent["https://far.example/9004"], "2262-04-11T23:47:17Z");
}

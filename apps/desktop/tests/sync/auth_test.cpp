/*
 * Runs the sync commands by name against a fake server, and checks the requests that reached it,
 * the value or error each command gave, and what the local database kept. The first test follows
 * one account from registration to sign-out, so its order matters: the calls after the login rely
 * on the token and ids which that login stored. The second has the server hand out tokens with
 * line breaks in them, and checks that the stored configuration does not change and that no such
 * header is sent.
 */
#include "sync/auth.hpp"

#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/sync_state.hpp"
#include "sync/sync_config.hpp"

using nlohmann::json;
using cv::testing::point_at;
using cv::testing::row;
using cv::testing::seed_articles;

TEST(SyncCommands, AccountDeviceAndRemoteCallsSpeakTheWireFormat) {
  cv::testing::SyncServer server;
  auto s = cv::testing::make_state();
  // Puts article 42 into the local database; the favourite step near the end reads its row back.
  seed_articles(*s);
  point_at(*s, server);

  auto reg = cv::testing::call(*s, "register", {{"email", "a@example.org"}, {"password", "pw"}});
  ASSERT_TRUE(reg.ok) << reg.error();
  EXPECT_EQ(server.requests_to("/api/v1/auth/register")[0].body, R"({"email":"a@example.org","password":"pw"})");
  // No token is held before the first registration, so the request must carry no credentials.
  EXPECT_FALSE(server.requests_to("/api/v1/auth/register")[0].header("authorization"));
  auto again = cv::testing::call(*s, "register", {{"email", "a@example.org"}, {"password", "pw"}});
  // The whole text is compared: the command's own prefix, then the kind of failure, then the
  // server's message.
  EXPECT_EQ(again.error(), "注册失败: 服务器错误: email already registered");
  EXPECT_EQ(cv::testing::call(*s, "login", {{"email", "a@example.org"}, {"password", "bad"}}).error(), "登录失败: 认证失败");

  auto login = cv::testing::call(*s, "login", {{"email", "a@example.org"}, {"password", "pw"}});
  ASSERT_TRUE(login.ok) << login.error();
  // Searching the dumped text checks the type as well as the value: a quoted "3600" would not
  // match.
  EXPECT_EQ(login.value.dump().find(R"("expires_in":3600)") != std::string::npos, true);
  auto dev = server.requests_to("/api/v1/devices/register");
  // The test sends no device registration itself; it is a side effect of the account commands
  // above and must happen exactly once.
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(json::parse(dev[0].body)["user_id"], "1001");  // from the token's `sub`
  EXPECT_EQ(json::parse(dev[0].body)["device_type"], "desktop");
  auto cfg = cv::testing::call(*s, "get_sync_config").value;
  EXPECT_EQ(cfg["device_id"], 501);
  EXPECT_EQ(cfg["machine_id"], 17);
  EXPECT_TRUE(cfg["sync_enabled"].get<bool>());
  // Tokens are never stored in the clear.
  std::string stored = row(*s, "SELECT value FROM sync_config WHERE key = 'access_token'");
  // get_sync_config gives the token in readable form, so it can be searched for in the stored
  // column.
  EXPECT_EQ(stored.find(cfg["access_token"].get<std::string>()), std::string::npos);

  // Ids come in as text and are read as numbers before they are sent: "+1001" goes out as "1001"
  // and "0501" as "501", still as JSON strings.
  auto seg = cv::testing::call(*s, "allocate_segment", {{"userId", "+1001"}, {"deviceId", "0501"}});
  ASSERT_TRUE(seg.ok) << seg.error();
  EXPECT_EQ(server.requests_to("/api/v1/segments/allocate")[0].body, R"({"user_id":"1001","device_id":"501"})");
  EXPECT_EQ(seg.value["segment_id"], "7");
  EXPECT_EQ(seg.value["segment_size"], 1000);
  auto st = cv::testing::call(*s, "get_segment_status", {{"deviceId", "0042"}});
  ASSERT_TRUE(st.ok) << st.error();
  EXPECT_EQ(server.requests_to("/api/v1/segments/status")[0].query, "device_id=42");
  // A request without a body must not announce a content type.
  EXPECT_FALSE(server.requests_to("/api/v1/segments/status")[0].header("content-type"));
  EXPECT_EQ(st.value["device_id"], 42);

  // The HTTP status 201 decides, not the code 500 inside the body. The id is 2^53 + 1, which a
  // double cannot hold, so the command must return it as a string with every digit kept; the
  // unknown field x is dropped.
  server.script("/api/v1/feeds", {201, R"({"code":500,"data":{"feed_id":9007199254740993,"is_new":true,"subscriber_count":3},"x":1})"});
  auto cf = cv::testing::call(*s, "create_feed", {{"url", "https://f.example/rss"}, {"customTitle", ""}});
  ASSERT_TRUE(cf.ok) << cf.error();
  // Options that the caller left out are sent as explicit nulls, in a fixed order of keys.
  EXPECT_EQ(server.requests_to("/api/v1/feeds").back().body,
            R"({"url":"https://f.example/rss","title":null,"custom_title":"","category":null,"notes":null})");
  EXPECT_EQ(cf.value.dump(), R"({"feed_id":"9007199254740993","is_new":true,"subscriber_count":3})");

  server.script("/api/v1/feeds", {200, R"({"feeds":[{"id":123,"url":"u","is_pinned":false,"notes":"x"}],"total":1})"});
  auto lf = cv::testing::call(*s, "list_feeds", {{"limit", 20}, {"offset", 40}, {"isPinned", true}, {"category", "tech news&co"}});
  ASSERT_TRUE(lf.ok) << lf.error();
  // The parameters go out in a fixed order, whatever order the caller used, and are form-encoded:
  // the space becomes "+" and the "&" becomes "%26", so that it does not start a new parameter.
  EXPECT_EQ(server.requests_to("/api/v1/feeds").back().query, "category=tech+news%26co&is_pinned=true&limit=20&offset=40");
  // The numeric id comes back as text, and the title that the reply lacks is filled in as null.
  EXPECT_EQ(lf.value.dump(), R"({"feeds":[{"id":"123","url":"u","title":null,"is_pinned":false,"notes":"x"}],"total":1})");

  // One scripted reply and how the error must begin; a null `starts` means that the call must
  // succeed. An object, the same with a final newline, and an array of seven values by position
  // all decode to one result. An id given as text or as 1.5, a missing is_pinned, a title given
  // twice and text after the object are all refused.
  struct Reply {
    int status;
    const char* body;
    const char* starts;
  } pins[] = {
      {200, R"({"id":5,"url":"u","is_pinned":true})", nullptr},
      {200, "{\"id\":5,\"url\":\"u\",\"is_pinned\":true}\n", nullptr},
      {200, R"([5,"u",null,null,null,true,null])", nullptr},
      {200, R"({"id":"5","url":"u","is_pinned":true})", "Pin Feed失败: HTTP请求失败: error decoding response body"},
      {200, R"({"id":1.5,"url":"u","is_pinned":true})", "Pin Feed失败: HTTP请求失败: error decoding response body"},
      {200, R"({"id":5,"url":"u"})", "Pin Feed失败: HTTP请求失败: error decoding response body"},
      {200, R"({"id":5,"title":"a","title":"b","url":"u","is_pinned":true})", "Pin Feed失败: HTTP请求失败: error decoding response body"},
      {200, R"({"id":5,"url":"u","is_pinned":true}x)", "Pin Feed失败: HTTP请求失败: error decoding response body"},
      {204, "", "Pin Feed失败: HTTP请求失败: "},
      {404, "not found", "Pin Feed失败: 服务器错误: not found"},
      {404, "", "Pin Feed失败: 服务器错误: "},
      {302, "", "Pin Feed失败: 服务器错误: "},
  };
  for (const auto& p : pins) {
    server.script("/api/v1/feeds/5/pin", {p.status, p.body});
    // "+005" is normalized too, so the request goes to the path of feed 5.
    auto r = cv::testing::call(*s, "pin_feed", {{"feedId", "+005"}, {"isPinned", false}});
    if (!p.starts) {
      EXPECT_TRUE(r.ok) << p.body << " " << r.error();
      // The call asked for false and the reply says true: the result follows the server's answer,
      // not the argument.
      EXPECT_EQ(r.value.dump(), R"({"id":"5","url":"u","title":null,"is_pinned":true})");
    } else {
      EXPECT_FALSE(r.ok) << p.body;
      // rfind from position 0 can match only at the start, so this is a prefix test that leaves
      // the rest of the message free.
      EXPECT_EQ(r.error().rfind(p.starts, 0), 0u) << p.body << " -> " << r.error();
    }
  }
  EXPECT_EQ(server.requests_to("/api/v1/feeds/5/pin")[0].body, R"({"is_pinned":false})");
  EXPECT_EQ(server.requests_to("/api/v1/feeds/5/pin")[0].method, "PUT");

  auto fav = cv::testing::call(*s, "update_favorite_status", {{"articleId", "42"}, {"isFavorite", true}});
  ASSERT_TRUE(fav.ok) << fav.error();
  // The flag that was not given goes out as null rather than being left out.
  EXPECT_EQ(server.requests_to("/api/v1/articles/42/favorite")[0].body, R"({"is_read":null,"is_favorite":true})");
  EXPECT_EQ(fav.value.dump(), R"({"article_id":42,"user_id":1001,"is_read":false,"is_favorite":true,"updated_at":"2026-12-15T10:00:00Z"})");
  EXPECT_EQ(row(*s, "SELECT favorited_at FROM articles WHERE id = 42"), "");  // the server sent no time
  EXPECT_EQ(row(*s, "SELECT is_favorite FROM articles WHERE id = 42"), "1");

  // A new origin signs the user out, so no token goes to a server that did not issue it.
  ASSERT_TRUE(cv::testing::call(*s, "set_server_url", {{"serverUrl", "http://127.0.0.2:1"}}).ok);
  EXPECT_FALSE(cv::testing::call(*s, "get_login_status").value.get<bool>());
  // The missing login is found before the sync proper starts, so the message lacks the prefix that
  // failed syncs carry in the next test.
  EXPECT_EQ(cv::testing::call(*s, "perform_sync").error(), "请先登录");
}

TEST(SyncCommands, TokensThatCannotStandInAHeaderAreNeverKeptNorSent) {
  cv::testing::SyncServer server;
  auto s = cv::testing::make_state();
  seed_articles(*s);
  point_at(*s, server);
  ASSERT_TRUE(cv::testing::call(*s, "register", {{"email", "a@example.org"}, {"password", "pw"}}).ok);
  ASSERT_TRUE(cv::testing::call(*s, "login", {{"email", "a@example.org"}, {"password", "pw"}}).ok);
  // The configuration with good tokens, which each refused reply below must leave exactly as it
  // is.
  const auto before = cv::testing::call(*s, "get_sync_config").value;

  // The device is registered, so a login that read its reply would store the tokens at once.
  const std::string good = server.issue_token(1001);
  struct Case {
    const char* command;
    std::string access, refresh;
    // The field that the error must name; the refresh token is checked as well as the access
    // token.
    const char* field;
  } cases[] = {
      {"login", good + "\r\nX-Injected: yes", "r", "access_token"},
      {"login", good + "\nX-Injected: yes", "r", "access_token"},
      {"login", good, "r\r\nX-Injected: yes", "refresh_token"},
      {"register", good + "\nX-Injected: yes", "r", "access_token"},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/api/v1/auth/") + c.command;
    // dump() escapes the line breaks, so the body is valid JSON and the control characters appear
    // only once the client has decoded it.
    server.script(path, {200, json{{"access_token", c.access}, {"refresh_token", c.refresh},
                                   {"token_type", "Bearer"}, {"expires_in", 3600}}
                                  .dump()});
    auto r = cv::testing::call(*s, c.command, {{"email", "a@example.org"}, {"password", "pw"}});
    const std::string prefix = std::string(c.command) == "login" ? "登录失败: " : "注册失败: ";
    // The expected text stops before the column number, which shifts with the length of the values
    // in the reply.
    const std::string expected = prefix + "HTTP请求失败: error decoding response body for url (" + server.url() +
                                 path + "): invalid value: a control character in `" + c.field +
                                 "`, expected a token that fits in a header at line 1 column ";
    EXPECT_EQ(r.error().rfind(expected, 0), 0u) << r.error();
    // The message names the field but must not repeat the token's content.
    EXPECT_EQ(r.error().find("X-Injected"), std::string::npos);
    EXPECT_EQ(cv::testing::call(*s, "get_sync_config").value, before) << c.access;
  }

  // Later requests carry the stored, good token and nothing else.
  ASSERT_TRUE(cv::testing::call(*s, "perform_sync").ok);
  for (const auto& req : server.requests()) EXPECT_FALSE(req.header("x-injected")) << req.path;

  // A token kept by an earlier version is refused before any request is built.
  s->db->with([&](cv::sqlite::Database& db) {
    // Writes the bad token straight through the config functions, going round the check on login
    // replies, so that only the check made when a request is built can stop it.
    auto c = cv::sync::load_sync_config(db);
    c.access_token = good + "\nX-Injected: yes";
    cv::sync::save_sync_config(c, db);
  });
  // Empties the record, so that the last check counts only requests made with the bad token in
  // place.
  server.clear_requests();
  EXPECT_EQ(cv::testing::call(*s, "perform_sync").error(),
            "同步失败: HTTP请求失败: builder error: failed to parse header value");
  // A second command, to show that the refusal is not particular to perform_sync.
  EXPECT_EQ(cv::testing::call(*s, "get_segment_status", {{"deviceId", "1"}}).error(),
            "获取段状态失败: HTTP请求失败: builder error: failed to parse header value");
  EXPECT_TRUE(server.requests().empty());
}

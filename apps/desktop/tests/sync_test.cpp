#include <gtest/gtest.h>

#include "formats/base64.hpp"
#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "sync/api_client.hpp"
#include "sync/device.hpp"
#include "sync/sync.hpp"
#include "sync/sync_config.hpp"
#include "sync/sync_time.hpp"

using nlohmann::json;
using namespace cv::sync;

namespace {

void seed_articles(cv::AppState& s) {
  s.db->with([](cv::sqlite::Database& db) {
    db.execute("INSERT INTO feeds (id, title, url) VALUES (10, 'Feed', 'https://example.org/feed')");
    db.execute("INSERT INTO articles (id, feed_id, title, url) VALUES (42, 10, 'A', 'https://example.org/a')");
  });
}

std::string row(cv::AppState& s, const std::string& sql) {
  return s.db->with([&](cv::sqlite::Database& db) {
    auto st = db.prepare(sql);
    if (!st.step()) return std::string("<none>");
    return st.is_null(0) ? std::string("<null>") : std::string(st.get_value(0).index() == 1
                                                                   ? std::to_string(st.get_int64(0))
                                                                   : st.get_text(0));
  });
}

void point_at(cv::AppState& s, cv::testing::SyncServer& server) {
  ASSERT_TRUE(cv::testing::call(s, "set_server_url", {{"serverUrl", server.url()}}).ok);
}

}  // namespace

TEST(SyncTime, ReadsAndWritesTheWireForms) {
  struct Case {
    const char* text;
    const char* z;  // nullptr = refused
  } cases[] = {
      {"2025-03-01T16:15:30+08:00", "2025-03-01T08:15:30Z"},
      {"2025-03-01 08:15:30Z", "2025-03-01T08:15:30Z"},
      {"2025-03-01t08:15:30 utc", "2025-03-01T08:15:30Z"},
      {"2025-03-01T08:15:30.120Z", "2025-03-01T08:15:30.120Z"},
      {"2025-03-01T08:15:30.000001Z", "2025-03-01T08:15:30.000001Z"},
      {"2025-03-01T08:15:30.123456789+00:00", "2025-03-01T08:15:30.123456789Z"},
      {"2025-03-01T08:15:30", nullptr},
      {"2025-03-01 08:15:30", nullptr},
      {"2025-02-30T08:15:30Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_datetime(c.text);
    if (!c.z) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(format_z(*t), c.z) << c.text;
    }
  }
  EXPECT_EQ(format_db(*parse_datetime("2025-03-01T08:15:30.120Z")), "2025-03-01T08:15:30.120+00:00");
  EXPECT_EQ(format_log(*parse_datetime("2025-03-01T08:15:30.120Z")), "2025-03-01 08:15:30.120 UTC");
}

TEST(SyncIds, ParseLikeTheServerExpects) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* reason;
  } cases[] = {
      {"+42", 42, ""},
      {"-7", -7, ""},
      {"0042", 42, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"42 ", std::nullopt, "invalid digit found in string"},
      {" 42", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775808", INT64_MIN, ""},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(parse_id(c.text, &reason), c.value) << c.text;
    if (!c.value) {
      EXPECT_EQ(reason, c.reason) << c.text;
    }
  }
}

TEST(SyncDevice, JwtUserIdAndFingerprint) {
  auto tok = [](const std::string& payload) {
    std::string b = cv::base64::encode(payload);
    while (!b.empty() && b.back() == '=') b.pop_back();
    for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return "h." + b + ".s";
  };
  EXPECT_EQ(decode_jwt_user_id(tok(R"({"sub":42})")), 42);
  EXPECT_EQ(decode_jwt_user_id(tok(R"({"sub":-5,"x":"??>>"})")), -5);
  EXPECT_EQ(decode_jwt_user_id(tok(R"({"sub":4.5})")), 1);
  EXPECT_EQ(decode_jwt_user_id(tok(R"({"sub":"42"})")), 1);
  EXPECT_EQ(decode_jwt_user_id("a..b"), 1);
  EXPECT_EQ(decode_jwt_user_id("a.b"), 1);
  EXPECT_EQ(decode_jwt_user_id("a.b.c.d"), 1);

  EXPECT_EQ(fingerprint_from_ioreg_output("+-o Root\n    \"IOPlatformUUID\" = \"ABC-123\"\r\n"), "ABC-123");
  EXPECT_EQ(fingerprint_from_ioreg_output("IOPlatformUUID has no equals\nIOPlatformUUID = \"X\""), "");
  EXPECT_EQ(hardware_uuid().rfind("desktop-fallback-", 0), 0u);  // no registry tool here
}

TEST(SyncConfigStore, ReadsRowsStrictlyAndProtectsTokens) {
  auto s = cv::testing::make_state();
  struct Case {
    const char* device;
    const char* machine;
    std::optional<std::int64_t> device_id;
    std::optional<std::uint16_t> machine_id;
  } cases[] = {
      {"42", "65535", 42, 65535},   {"+42", "+7", 42, 7},      {"-7", "65536", -7, std::nullopt},
      {"", "-0", std::nullopt, std::nullopt}, {" 42", "0", std::nullopt, 0},
      {"9223372036854775808", "x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cfg = s->db->with([&](cv::sqlite::Database& db) {
      db.execute("INSERT OR REPLACE INTO sync_config (key, value) VALUES ('device_id', ?1), ('machine_id', ?2)",
                 c.device, c.machine);
      return load_sync_config(db);
    });
    EXPECT_EQ(cfg.device_id, c.device_id) << c.device;
    EXPECT_EQ(cfg.machine_id, c.machine_id) << c.machine;
  }

  // An older plain token is read as it stands and stored protected by the next save.
  auto cfg = s->db->with([](cv::sqlite::Database& db) {
    db.execute("INSERT OR REPLACE INTO sync_config (key, value) VALUES ('access_token', 'plain.tok.en'), ('sync_enabled', 'TRUE')");
    return load_sync_config(db);
  });
  EXPECT_EQ(cfg.access_token, "plain.tok.en");
  EXPECT_FALSE(cfg.sync_enabled);
  s->db->with([&](cv::sqlite::Database& db) { save_sync_config(cfg, db); });
  std::string stored = row(*s, "SELECT value FROM sync_config WHERE key = 'access_token'");
  EXPECT_EQ(stored.find("plain.tok.en"), std::string::npos);
  EXPECT_EQ(s->db->with([](cv::sqlite::Database& db) { return load_sync_config(db); }).access_token, "plain.tok.en");
  // Base64 that does not open reads as no token, never as the ciphertext.
  s->db->with([](cv::sqlite::Database& db) {
    db.execute("UPDATE sync_config SET value = 'AAAAAAAAAAAAAAAAAAAAAAAA' WHERE key = 'access_token'");
  });
  EXPECT_FALSE(s->db->with([](cv::sqlite::Database& db) { return load_sync_config(db); }).access_token);

  // A save stops at the first failing key and names it.
  s->db->with([](cv::sqlite::Database& db) {
    db.exec_batch("CREATE TRIGGER no_refresh BEFORE UPDATE ON sync_config WHEN NEW.key = 'refresh_token' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                  "INSERT OR REPLACE INTO sync_config (key, value) VALUES ('refresh_token', '')");
  });
  SyncConfig next = cfg;
  next.server_url = "http://127.0.0.1:9/";
  next.device_id = 77;
  try {
    s->db->with([&](cv::sqlite::Database& db) { save_sync_config(next, db); });
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to save config refresh_token: refused");
  }
  EXPECT_EQ(row(*s, "SELECT value FROM sync_config WHERE key = 'server_url'"), "http://127.0.0.1:9/");
  EXPECT_NE(row(*s, "SELECT value FROM sync_config WHERE key = 'device_id'"), "77");
}

TEST(SyncCommands, SignedOutAndRefusedArguments) {
  cv::testing::SyncServer server;
  auto s = cv::testing::make_state();
  point_at(*s, server);
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"register_device", {{"userId", "1"}, {"deviceType", "d"}, {"fingerprint", "f"}, {"platform", "p"}}, "请先登录"},
      {"register_device", {{"userId", " 1"}, {"deviceType", "d"}, {"fingerprint", "f"}, {"platform", "p"}}, "Invalid user ID"},
      {"allocate_segment", {{"userId", "x"}, {"deviceId", "y"}}, "Invalid user ID"},
      {"allocate_segment", {{"userId", "1"}, {"deviceId", "1e3"}}, "Invalid device ID"},
      {"get_segment_status", {{"deviceId", "1"}}, "请先登录"},
      {"create_feed", {{"url", "u"}}, "请先登录"},
      {"list_feeds", json::object(), "请先登录"},
      {"pin_feed", {{"feedId", "12a"}, {"isPinned", true}}, "Invalid feed ID"},
      {"pin_feed", {{"feedId", "1"}, {"isPinned", true}}, "请先登录"},
      {"perform_sync", json::object(), "请先登录"},
      {"update_read_status", {{"articleId", ""}, {"isRead", true}}, "Invalid article ID: cannot parse integer from empty string"},
      {"update_read_status", {{"articleId", "42"}, {"isRead", false}}, "未登录，仅更新本地数据库"},
  };
  for (const auto& c : cases) {
    auto r = cv::testing::call(*s, c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command;
  }
  EXPECT_TRUE(server.requests().empty());
  auto lim = cv::testing::call(*s, "list_feeds", {{"limit", 2.5}});
  EXPECT_EQ(lim.error(), "invalid args `limit` for command `list_feeds`: invalid type: floating point `2.5`, expected i32");

  auto cfg = cv::testing::call(*s, "get_sync_config");
  ASSERT_TRUE(cfg.ok);
  EXPECT_EQ(std::string(cfg.value.begin().key()), "server_url");
  EXPECT_EQ(cfg.value["access_token"], "");  // the save of set_server_url wrote an empty row
  EXPECT_TRUE(cfg.value["device_id"].is_null());
  EXPECT_FALSE(cfg.value["sync_enabled"].get<bool>());
  EXPECT_FALSE(cv::testing::call(*s, "get_login_status").value.get<bool>());
}

TEST(SyncCommands, AccountDeviceAndRemoteCallsSpeakTheWireFormat) {
  cv::testing::SyncServer server;
  auto s = cv::testing::make_state();
  seed_articles(*s);
  point_at(*s, server);

  auto reg = cv::testing::call(*s, "register", {{"email", "a@example.org"}, {"password", "pw"}});
  ASSERT_TRUE(reg.ok) << reg.error();
  EXPECT_EQ(server.requests_to("/api/v1/auth/register")[0].body, R"({"email":"a@example.org","password":"pw"})");
  EXPECT_FALSE(server.requests_to("/api/v1/auth/register")[0].header("authorization"));
  auto again = cv::testing::call(*s, "register", {{"email", "a@example.org"}, {"password", "pw"}});
  EXPECT_EQ(again.error(), "注册失败: 服务器错误: email already registered");
  EXPECT_EQ(cv::testing::call(*s, "login", {{"email", "a@example.org"}, {"password", "bad"}}).error(), "登录失败: 认证失败");

  auto login = cv::testing::call(*s, "login", {{"email", "a@example.org"}, {"password", "pw"}});
  ASSERT_TRUE(login.ok) << login.error();
  EXPECT_EQ(login.value.dump().find(R"("expires_in":3600)") != std::string::npos, true);
  auto dev = server.requests_to("/api/v1/devices/register");
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(json::parse(dev[0].body)["user_id"], "1001");  // from the token's `sub`
  EXPECT_EQ(json::parse(dev[0].body)["device_type"], "desktop");
  auto cfg = cv::testing::call(*s, "get_sync_config").value;
  EXPECT_EQ(cfg["device_id"], 501);
  EXPECT_EQ(cfg["machine_id"], 17);
  EXPECT_TRUE(cfg["sync_enabled"].get<bool>());
  // Tokens are never stored in the clear.
  std::string stored = row(*s, "SELECT value FROM sync_config WHERE key = 'access_token'");
  EXPECT_EQ(stored.find(cfg["access_token"].get<std::string>()), std::string::npos);

  auto seg = cv::testing::call(*s, "allocate_segment", {{"userId", "+1001"}, {"deviceId", "0501"}});
  ASSERT_TRUE(seg.ok) << seg.error();
  EXPECT_EQ(server.requests_to("/api/v1/segments/allocate")[0].body, R"({"user_id":"1001","device_id":"501"})");
  EXPECT_EQ(seg.value["segment_id"], "7");
  EXPECT_EQ(seg.value["segment_size"], 1000);
  auto st = cv::testing::call(*s, "get_segment_status", {{"deviceId", "0042"}});
  ASSERT_TRUE(st.ok) << st.error();
  EXPECT_EQ(server.requests_to("/api/v1/segments/status")[0].query, "device_id=42");
  EXPECT_FALSE(server.requests_to("/api/v1/segments/status")[0].header("content-type"));
  EXPECT_EQ(st.value["device_id"], 42);

  server.script("/api/v1/feeds", {201, R"({"code":500,"data":{"feed_id":9007199254740993,"is_new":true,"subscriber_count":3},"x":1})"});
  auto cf = cv::testing::call(*s, "create_feed", {{"url", "https://f.example/rss"}, {"customTitle", ""}});
  ASSERT_TRUE(cf.ok) << cf.error();
  EXPECT_EQ(server.requests_to("/api/v1/feeds").back().body,
            R"({"url":"https://f.example/rss","title":null,"custom_title":"","category":null,"notes":null})");
  EXPECT_EQ(cf.value.dump(), R"({"feed_id":"9007199254740993","is_new":true,"subscriber_count":3})");

  server.script("/api/v1/feeds", {200, R"({"feeds":[{"id":123,"url":"u","is_pinned":false,"notes":"x"}],"total":1})"});
  auto lf = cv::testing::call(*s, "list_feeds", {{"limit", 20}, {"offset", 40}, {"isPinned", true}, {"category", "tech news&co"}});
  ASSERT_TRUE(lf.ok) << lf.error();
  EXPECT_EQ(server.requests_to("/api/v1/feeds").back().query, "category=tech+news%26co&is_pinned=true&limit=20&offset=40");
  EXPECT_EQ(lf.value.dump(), R"({"feeds":[{"id":"123","url":"u","title":null,"is_pinned":false,"notes":"x"}],"total":1})");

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
    auto r = cv::testing::call(*s, "pin_feed", {{"feedId", "+005"}, {"isPinned", false}});
    if (!p.starts) {
      EXPECT_TRUE(r.ok) << p.body << " " << r.error();
      EXPECT_EQ(r.value.dump(), R"({"id":"5","url":"u","title":null,"is_pinned":true})");
    } else {
      EXPECT_FALSE(r.ok) << p.body;
      EXPECT_EQ(r.error().rfind(p.starts, 0), 0u) << p.body << " -> " << r.error();
    }
  }
  EXPECT_EQ(server.requests_to("/api/v1/feeds/5/pin")[0].body, R"({"is_pinned":false})");
  EXPECT_EQ(server.requests_to("/api/v1/feeds/5/pin")[0].method, "PUT");

  auto fav = cv::testing::call(*s, "update_favorite_status", {{"articleId", "42"}, {"isFavorite", true}});
  ASSERT_TRUE(fav.ok) << fav.error();
  EXPECT_EQ(server.requests_to("/api/v1/articles/42/favorite")[0].body, R"({"is_read":null,"is_favorite":true})");
  EXPECT_EQ(fav.value.dump(), R"({"article_id":42,"user_id":1001,"is_read":false,"is_favorite":true,"updated_at":"2026-12-15T10:00:00Z"})");
  EXPECT_EQ(row(*s, "SELECT favorited_at FROM articles WHERE id = 42"), "");  // the server sent no time
  EXPECT_EQ(row(*s, "SELECT is_favorite FROM articles WHERE id = 42"), "1");

  // A new origin signs the user out, so no token goes to a server that did not issue it.
  ASSERT_TRUE(cv::testing::call(*s, "set_server_url", {{"serverUrl", "http://127.0.0.2:1"}}).ok);
  EXPECT_FALSE(cv::testing::call(*s, "get_login_status").value.get<bool>());
  EXPECT_EQ(cv::testing::call(*s, "perform_sync").error(), "请先登录");
}

TEST(SyncClient, TimeoutsAndClosedConnectionsAreHttpErrors) {
  cv::testing::SyncServer server;
  ApiClient client(ApiClientConfig{server.url(), 1});
  server.script("/slow", {200, "{}", "application/json", 1500});
  try {
    client.call("GET", "/slow", false, std::nullopt);
    FAIL();
  } catch (const SyncError& e) {
    EXPECT_EQ(e.kind(), SyncErrorKind::Http);
  }
  server.script("/cut", {200, "", "application/json", 0, true});
  try {
    client.call("GET", "/cut", false, std::nullopt);
    FAIL();
  } catch (const SyncError& e) {
    EXPECT_EQ(e.kind(), SyncErrorKind::Http);
  }
  ApiClient nowhere(ApiClientConfig{"", 1});
  EXPECT_THROW(nowhere.call("GET", "/x", false, std::nullopt), SyncError);
}

TEST(SyncFull, TwoDevicesExchangeMarksFeedsAndKeepTheirCursor) {
  cv::testing::SyncServer server;
  auto a = cv::testing::make_state();
  auto b = cv::testing::make_state();
  seed_articles(*a);
  seed_articles(*b);
  point_at(*a, server);
  point_at(*b, server);
  ASSERT_TRUE(cv::testing::call(*a, "register", {{"email", "u@example.org"}, {"password", "pw"}}).ok);
  for (auto* s : {a.get(), b.get()}) {
    auto l = cv::testing::call(*s, "login", {{"email", "u@example.org"}, {"password", "pw"}});
    ASSERT_TRUE(l.ok) << l.error();
  }

  // First run: nothing to send, the time is stored.
  auto first = cv::testing::call(*a, "perform_sync");
  ASSERT_TRUE(first.ok) << first.error();
  auto body = nlohmann::ordered_json::parse(server.requests_to("/api/v1/sync/full").back().body);
  EXPECT_TRUE(body["last_sync_at"].is_null());
  EXPECT_EQ(body["device_id"], "501");
  EXPECT_EQ(body["changes"].dump(), R"({"feeds":[],"articles":[],"highlights":[],"reading_sessions":[]})");
  EXPECT_EQ(first.value["message"], "同步完成，应用 0 个变更");
  EXPECT_EQ(first.value["timestamp"], row(*a, "SELECT value FROM sync_config WHERE key = 'last_sync_at'"));
  ASSERT_TRUE(cv::testing::call(*b, "perform_sync").ok);

  // A marks the article read; the server's answer (a far future time) is stored and then sent.
  server.script("/api/v1/articles/42/read",
                {200, R"({"article_id":42,"is_read":true,"is_favorite":false,"read_at":"2099-01-01T08:00:00+08:00","updated_at":"2099-01-01T08:00:00+08:00"})"});
  ASSERT_TRUE(cv::testing::call(*a, "update_read_status", {{"articleId", "42"}, {"isRead", true}}).ok);
  EXPECT_EQ(row(*a, "SELECT read_at FROM articles WHERE id = 42"), "2099-01-01T00:00:00+00:00");
  a->db->with([](cv::sqlite::Database& db) {
    db.execute("INSERT INTO reading_sessions (id, article_id, started_at, ended_at, duration_seconds) "
               "VALUES (7, 42, '2099-01-01T09:00:00+09:00', '2099-01-01T09:05:00+09:00', 300)");
    db.execute("INSERT INTO reading_sessions (id, article_id, started_at) VALUES (8, 42, '2099-01-01T09:00:00+09:00')");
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
  EXPECT_EQ(body["changes"]["reading_sessions"][0]["session_id"], "session-7");
  EXPECT_EQ(body["changes"]["reading_sessions"][0]["started_at"], "2099-01-01T00:00:00Z");
  ASSERT_EQ(body["changes"]["highlights"].size(), 1u);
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
  EXPECT_EQ(cv::testing::call(*b, "perform_sync").error(), "同步失败: 服务器错误: busy");
  EXPECT_EQ(row(*b, "SELECT value FROM sync_config WHERE key = 'last_sync_at'"), b_last);
  auto sent_after_error = json::parse(server.requests_to("/api/v1/sync/full").back().body)["last_sync_at"];
  ASSERT_TRUE(cv::testing::call(*b, "perform_sync").ok);
  EXPECT_EQ(json::parse(server.requests_to("/api/v1/sync/full").back().body)["last_sync_at"], sent_after_error);
  EXPECT_EQ(sent_after_error, format_z(*parse_datetime(b_last)));

  // A feed the server adds reaches B; its delete cascades to the feed's articles.
  server.push_feed_change({{"global_id", 9001}, {"operation", "add"}, {"url", "https://new.example/rss"},
                           {"data", {{"title", "New"}}}, {"updated_at", "2026-12-15T10:00:00Z"}});
  ASSERT_TRUE(cv::testing::call(*b, "perform_sync").ok);
  EXPECT_EQ(row(*b, "SELECT title FROM feeds WHERE id = 9001"), "New");
  EXPECT_EQ(row(*b, "SELECT is_pinned FROM feeds WHERE id = 9001"), "0");
  server.push_feed_change({{"global_id", 10}, {"operation", {{"delete", nullptr}}}, {"url", "x"},
                           {"data", json::array({nullptr, nullptr, nullptr, nullptr, nullptr})},
                           {"updated_at", "2026-12-15T10:00:00Z"}});
  ASSERT_TRUE(cv::testing::call(*b, "perform_sync").ok);
  EXPECT_EQ(row(*b, "SELECT COUNT(*) FROM articles"), "0");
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
  for (const auto& c : cases) {
    try {
      read_sync_response(cv::json::parse_strict(c.body));
      FAIL() << c.body;
    } catch (const cv::json::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  auto ok = read_sync_response(cv::json::parse_strict(
      R"({"sync_id":"s","sync_at":"2025-03-01 08:15:30 UTC","server_changes":{"feeds":[],"articles":[{"global_id":1,"article_id":42,"operation":"mark_unread","url":"u","is_read":true,"is_favorite":false,"read_at":null,"updated_at":"2025-03-01T16:15:30+08:00"}],"highlights":[],"reading_sessions":[]},"conflicts":[],"status":"ok"})"));
  ASSERT_EQ(ok.articles.size(), 1u);
  EXPECT_TRUE(ok.articles[0].is_read);
  EXPECT_EQ(format_z(ok.articles[0].updated_at), "2025-03-01T08:15:30Z");
}

/*
 * Calls sync commands on a signed-out app state and checks the exact error text of each refusal. A
 * table pairs each command and its arguments with the expected message, which also fixes the order
 * of the checks: a malformed id is reported before the missing login. The state points at a fake
 * server so that the test can prove no request went out, and the end reads back the configuration
 * that results.
 */
#include "sync/session.hpp"

#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/sync_state.hpp"

using nlohmann::json;
using cv::testing::point_at;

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
  // With userId "x" and deviceId "y" both bad, allocate_segment names the user ID, so the first
  // bad argument wins.
  for (const auto& c : cases) {
    auto r = cv::testing::call(*s, c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command;
  }
  EXPECT_TRUE(server.requests().empty());
  // The fraction is refused, not rounded, and this comes before the login check.
  auto lim = cv::testing::call(*s, "list_feeds", {{"limit", 2.5}});
  EXPECT_EQ(lim.error(), "invalid args `limit` for command `list_feeds`: invalid type: floating point `2.5`, expected i32");

  auto cfg = cv::testing::call(*s, "get_sync_config");
  ASSERT_TRUE(cfg.ok);
  // Sorted keys would put access_token first, so the reply keeps its fields in written order.
  EXPECT_EQ(std::string(cfg.value.begin().key()), "server_url");
  EXPECT_EQ(cfg.value["access_token"], "");  // the save of set_server_url wrote an empty row
  EXPECT_TRUE(cfg.value["device_id"].is_null());
  EXPECT_FALSE(cfg.value["sync_enabled"].get<bool>());
  EXPECT_FALSE(cv::testing::call(*s, "get_login_status").value.get<bool>());
}

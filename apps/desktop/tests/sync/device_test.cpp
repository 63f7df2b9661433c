#include "sync/device.hpp"

#include <string>

#include <gtest/gtest.h>

#include "formats/base64.hpp"

using namespace cv::sync;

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

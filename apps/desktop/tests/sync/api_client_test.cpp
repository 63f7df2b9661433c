/*
 * Scripts a late answer and a cut connection on a fake server, and checks that the client throws a
 * SyncError of the Http kind for both.
 */
#include "sync/api_client.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "support/fake_sync_server.hpp"

using namespace cv::sync;

TEST(SyncClient, TimeoutsAndClosedConnectionsAreHttpErrors) {
  cv::testing::SyncServer server;
  ApiClient client(ApiClientConfig{server.url(), 1});
  // Answered long after the client's 1 s, so that no load can bring the answer in time.
  server.script("/slow", {200, "{}", "application/json", 5000});
  try {
    client.call("GET", "/slow", false, std::nullopt);
    // Reached only if the call returned instead of throwing.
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
  // Only the type of the exception is checked here, not its kind.
  EXPECT_THROW(nowhere.call("GET", "/x", false, std::nullopt), SyncError);
}

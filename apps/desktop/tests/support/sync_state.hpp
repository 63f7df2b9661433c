#pragma once
// For the sync client's tests: the feed and article both devices know, the first column of a
// query's first row as text, and a state pointed at a fake server.
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"

namespace cv::testing {

inline void seed_articles(cv::AppState& s) {
  s.db->with([](cv::sqlite::Database& db) {
    db.execute("INSERT INTO feeds (id, title, url) VALUES (10, 'Feed', 'https://example.org/feed')");
    db.execute("INSERT INTO articles (id, feed_id, title, url) VALUES (42, 10, 'A', 'https://example.org/a')");
  });
}

// "<none>" without a row, "<null>" for NULL.
inline std::string row(cv::AppState& s, const std::string& sql) {
  return s.db->with([&](cv::sqlite::Database& db) {
    auto st = db.prepare(sql);
    if (!st.step()) return std::string("<none>");
    return st.is_null(0) ? std::string("<null>") : std::string(st.get_value(0).index() == 1
                                                                   ? std::to_string(st.get_int64(0))
                                                                   : st.get_text(0));
  });
}

inline void point_at(cv::AppState& s, SyncServer& server) {
  ASSERT_TRUE(call(s, "set_server_url", {{"serverUrl", server.url()}}).ok);
}

}  // namespace cv::testing

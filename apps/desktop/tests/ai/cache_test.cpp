/*
 * Checks how long a cached AI result lives and how its key is split into columns. The test works
 * through one row in sequence, rewriting its timestamp or content to set up the next state, so the
 * order of the steps matters.
 */
#include "ai/cache.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "formats/time_text.hpp"
#include "support/ai_state.hpp"

using cv::testing::AiState;

TEST(AiCache, AgeRuleAndKeys) {
  AiState s;
  cv::ai::AICache cache{s.state.db, 86400};
  cv::ai::AIResult r;
  r.summary = "x";
  r.tokens_used = 9;
  // Ages a row by rewriting its time, so the test need not wait.
  auto stamp = [&](const std::string& key, const std::string& created) {
    s.state.db->with([&](cv::sqlite::Database& db) {
      db.execute("UPDATE ai_cache SET created_at = ?2 WHERE cache_key = ?1", key, created);
    });
  };
  // A negative argument gives a time in the future.
  auto ago = [](long seconds) {
    return cv::timetext::to_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(seconds), 0);
  };

  EXPECT_FALSE(cv::ai::get_cached_result(cache, "summarize:m:h"));
  cv::ai::cache_result(cache, "summarize:m:h", r);
  auto hit = cv::ai::get_cached_result(cache, "summarize:m:h");
  ASSERT_TRUE(hit);
  // The result was stored with the flag unset; reading it from the cache sets it.
  EXPECT_TRUE(hit->cached);
  EXPECT_EQ(hit->tokens_used, 9u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_cache WHERE created_at LIKE '%+00:00'"), 1);

  // The limit is exclusive: with a lifetime of 86400 seconds, an age of 86399 is a hit and 86400
  // is a miss.
  stamp("summarize:m:h", ago(86399));
  EXPECT_TRUE(cv::ai::get_cached_result(cache, "summarize:m:h"));
  stamp("summarize:m:h", ago(86400));
  EXPECT_FALSE(cv::ai::get_cached_result(cache, "summarize:m:h"));
  // The expired read left the row in place.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_cache"), 1);
  // A time one hour ahead counts as live, not as an error.
  stamp("summarize:m:h", ago(-3600));
  EXPECT_TRUE(cv::ai::get_cached_result(cache, "summarize:m:h"));

  // A model id with ":" shifts into the hash column, and the whole key still finds the row.
  cv::ai::cache_result(cache, "summarize:org:model:abc", r);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_cache WHERE model = 'org' AND content_hash = 'model:abc' AND task = 'summarize'"), 1);
  EXPECT_TRUE(cv::ai::get_cached_result(cache, "summarize:org:model:abc"));
  try {
    cv::ai::cache_result(cache, "summarize:m", r);
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid cache key format. Expected 'task:model:hash', got: summarize:m");
  }

  // The database's own default time never parses: the key stays blocked.
  stamp("summarize:m:h", "2026-01-01 10:00:00");
  // The second pass shows that a failed read does not clear the row. The rethrow hands the error
  // on to EXPECT_THROW after its text is checked.
  for (int i = 0; i < 2; ++i)
    EXPECT_THROW(
        {
          try {
            cv::ai::get_cached_result(cache, "summarize:m:h");
          } catch (const cv::Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed to parse timestamp: ", 0), 0u);
            throw;
          }
        },
        cv::Error);

  // A damaged row fails while live, and is a plain miss once expired.
  s.state.db->with([&](cv::sqlite::Database& db) {
    // The JSON itself is valid but lacks required members, so the failure comes from decoding and
    // names the first one missing.
    db.execute("UPDATE ai_cache SET result_json = '{\"summary\":\"x\"}', created_at = ?1 WHERE cache_key = 'summarize:m:h'", ago(10));
  });
  try {
    cv::ai::get_cached_result(cache, "summarize:m:h");
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to deserialize cached result: missing field `key_points`");
  }
  // Age is judged before the stored JSON is decoded, which is why the same damaged row now raises
  // no error.
  stamp("summarize:m:h", ago(90000));
  EXPECT_FALSE(cv::ai::get_cached_result(cache, "summarize:m:h"));
}

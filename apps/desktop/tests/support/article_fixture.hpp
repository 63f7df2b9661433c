/*
 * Builds an on-disk database and the image and logo folders afresh for each test, since gtest
 * constructs a new fixture object every time. Rows are written straight through SQL by the add
 * helpers, while ok and err go through the command dispatcher, so a test can prepare data without
 * relying on the commands it checks. Both routes use the same state.
 */
#pragma once
// A data directory with the real schema, an application state around it, and small helpers to
// put feeds and articles in place.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/db.hpp"
#include "cv_id/cv_id.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace cv::testing {

struct ArticleFixture : ::testing::Test {
  // Declared before state, so it is constructed first and destroyed last: the directory outlives
  // the state that points into it.
  TempDir dir;
  AppState state;

  ArticleFixture() {
    cv_id::init_global(1);
    auto db = db::open_database(dir.path());
    db.exec_batch("PRAGMA synchronous = OFF");  // test data need not survive a power cut
    // Before :: the compiler ignores variables when looking up a name, so db:: still means the
    // namespace although the local has the same name.
    db::apply_schema(db);
    // The connection moves into the shared state here; the local must not be used afterwards, and
    // later access goes through sql().
    state.db = std::make_shared<Db>(std::move(db));
    state.data_dir = dir.path();
    state.images_dir = dir.path() / "assets" / "images";
    state.logos_dir = dir.path() / "assets" / "logos";
    std::filesystem::create_directories(state.images_dir);
    std::filesystem::create_directories(state.logos_dir);
  }

  template <class F>
  auto sql(F&& f) {
    return state.db->with(std::forward<F>(f));
  }

  std::int64_t add_feed(std::int64_t id, const std::string& title = "Feed") {
    sql([&](sqlite::Database& db) {
      db.execute("INSERT INTO feeds (id, title, url) VALUES (?1, ?2, ?3)", id, title,
                 "http://feed.example/" + std::to_string(id));
    });
    return id;
  }

  // Callers set id and feed_id, as 0 is only a placeholder. The default url is the same for every
  // row, so a test that tells articles apart by URL must set it.
  struct ArticleRow {
    std::int64_t id = 0;
    std::int64_t feed_id = 0;
    std::optional<std::string> published_at = "2026-01-01T00:00:00+00:00";
    std::optional<std::string> content_html = std::string("");
    std::optional<std::string> content_source = std::string("rss");
    std::string url = "http://site.example/post";
    std::optional<std::string> created_at = std::nullopt;  // database default when absent
    bool is_favorite = false;
    bool is_read = false;
  };

  std::int64_t add_article(const ArticleRow& r) {
    sql([&](sqlite::Database& db) {
      db.execute(
          "INSERT INTO articles (id, feed_id, title, url, published_at, content_html, content_source, "
          "is_favorite, is_read, summary, author, enclosure_url, enclosure_type) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', '', '', '')",
          r.id, r.feed_id, "Article " + std::to_string(r.id), r.url, r.published_at, r.content_html,
          r.content_source, r.is_favorite, r.is_read);
      // The insert leaves created_at out so that the column's default applies; a given time then
      // replaces it.
      if (r.created_at) db.execute("UPDATE articles SET created_at = ?1 WHERE id = ?2", *r.created_at, r.id);
    });
    return r.id;
  }

  // Runs a command through the dispatcher and waits for its answer; ok and err expect a success
  // and a failure.
  CallResult call(std::string_view name, const nlohmann::json& args) { return cv::testing::call(state, name, args); }
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value: after a
  // failure the test goes on with whatever value the command returned.
  nlohmann::ordered_json ok(std::string_view name, const nlohmann::json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    return r.value;
  }
  std::string err(std::string_view name, const nlohmann::json& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << ": " << r.value.dump();
    return r.error();
  }
};

}  // namespace cv::testing

/*
 * These tests follow one article through its content states as it is opened: a stub is marked as
 * fetching, its page is downloaded, and the result is stored as fetched or failed. The download is
 * a function passed in by the test, which counts its calls and answers a fixed page or throws. A
 * process-wide set of ids being fetched keeps two tasks from downloading the same article, so the
 * tests also check that an id is freed on each way out. Threads and promises hold a download open
 * where the overlap itself matters.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "articles/article.hpp"
#include "support/article_fixture.hpp"

using namespace std::chrono_literals;

namespace {

// Long enough to be accepted as a full page, with a relative picture address so that rewriting
// must resolve it against the article's own address.
const std::string kPage = "<p>" + std::string(600, 'w') + "</p><img src=\"pic.png\">";

}  // namespace

struct Fetch : cv::testing::ArticleFixture {
  // Atomic because some downloads run on other threads than the test.
  std::atomic<int> fetches{0};
  Fetch() { add_feed(1); }
  std::string source(std::int64_t id) {
    // A NULL source comes back as the text 'NULL', so it can be compared like the others.
    return sql([&](cv::sqlite::Database& db) {
      return db.query_row("SELECT COALESCE(content_source, 'NULL') FROM articles WHERE id = ?1",
                          [](auto& st) { return st.get_text(0); }, id);
    });
  }
  cv::PageFetcher answering(std::string page) {
    // The page is copied into the function, but the counter is reached through the fixture, which
    // must outlive it.
    return [this, page](const std::string&) {
      ++fetches;
      return page;
    };
  }
  cv::PageFetcher failing() {
    return [this](const std::string&) -> std::string {
      ++fetches;
      throw cv::Error("Failed to fetch: connection refused");
    };
  }
};

TEST_F(Fetch, StatesOfOneOpen) {
  // The rows sit on the limits. Plain text of 199 bytes is a stub and 200 is not; a lone '<' with
  // 149 letters still is. For the downloaded page, 3 + 493 + 4 = 500 bytes is too short, while 1 +
  // 500 = 501 with a '<' is accepted. Without any '<', even 900 bytes fail. Articles already
  // fetched or failed are not tried again.
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::optional<std::string> source;
    bool fails;
    std::string page;
    int fetches;
    std::string source_after;
  } cases[] = {
      {"199 bytes of text", std::string(199, 'a'), "summary", false, kPage, 1, "fetched"},
      {"200 bytes of text", std::string(200, 'a'), "summary", false, kPage, 0, "summary"},
      {"a '<' without '>'", "<" + std::string(149, 'a'), "rss", false, kPage, 1, "fetched"},
      {"NULL html and source", std::nullopt, std::nullopt, false, kPage, 1, "fetched"},
      {"left in fetching", std::string(""), "fetching", false, kPage, 1, "fetched"},
      {"already fetched", std::string("short"), "fetched", false, kPage, 0, "fetched"},
      {"already failed", std::nullopt, "failed", false, kPage, 0, "failed"},
      {"download fails", std::string("stub"), "empty", true, kPage, 1, "failed"},
      {"500 bytes with tags", std::string("stub"), "empty", false, "<p>" + std::string(493, 'x') + "</p>", 1, "failed"},
      {"501 bytes, one '<'", std::string("stub"), "empty", false, "<" + std::string(500, 'x'), 1, "fetched"},
      {"no tag at all", std::string("stub"), "empty", false, std::string(900, 'x'), 1, "failed"},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    // Every row gets its own id and address, so an earlier outcome cannot affect a later one.
    add_article({.id = ++id, .feed_id = 1, .content_html = c.stored, .content_source = c.source,
                 .url = "https://site.example/a/" + std::to_string(id)});
    fetches = 0;
    auto a = cv::get_article(state, id, c.fails ? failing() : answering(c.page));
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(fetches.load(), c.fetches) << c.what;
    EXPECT_EQ(source(id), c.source_after) << c.what;
    EXPECT_EQ(a->content_source, c.source_after) << c.what;
    ASSERT_TRUE(a->content_html) << c.what;
    // The fetch count is part of the condition because "already fetched" ends in the same state
    // without a download, and must keep its stored text.
    if (c.source_after == "fetched" && c.fetches) {
      EXPECT_NE(a->fetched_at, std::nullopt) << c.what;
      if (c.page == kPage) {
        EXPECT_NE(a->content_html->find("{{img:https://site.example/a/pic.png}}"), std::string::npos) << *a->content_html;
      }
    } else {
      // After a failure the stub is returned unchanged, and a stored NULL is answered as an empty
      // string.
      EXPECT_EQ(*a->content_html, c.stored.value_or("")) << c.what;
    }
    EXPECT_FALSE(cv::FetchingArticles::global().contains(id)) << c.what;
  }
}

TEST_F(Fetch, StoredHtmlGetsPlaceholdersWithoutDownload) {
  const std::string html = "<div>" + std::string(300, 'a') + "<img src=\"/x.png\"></div>";
  // The stored text is over the stub limit, so the source "failed" does not matter and the picture
  // is still rewritten on reading.
  add_article({.id = 1, .feed_id = 1, .content_html = html, .content_source = "failed",
               .url = "https://site.example/a/1"});
  auto a = cv::get_article(state, 1, failing());
  EXPECT_EQ(fetches.load(), 0);
  const std::string rewritten = "<div>" + std::string(300, 'a') + "<img src=\"{{img:https://site.example/x.png}}\"></div>";
  EXPECT_EQ(*a->content_html, rewritten);
  // Naming a local file for the picture must switch the placeholder from the remote form to the
  // asset form. The UPDATE can only change a row that exists, so the picture must already be
  // recorded by now.
  sql([](cv::sqlite::Database& db) {
    db.execute("UPDATE article_assets SET local_path = '1_x.png' WHERE article_id = 1");
  });
  a = cv::get_article(state, 1, failing());
  EXPECT_NE(a->content_html->find("{{asset:1_x.png}}"), std::string::npos);
  EXPECT_FALSE(cv::get_article(state, 999, failing()));
  EXPECT_FALSE(cv::get_article(state, 999, failing()));  // and no waiting for it
}

TEST_F(Fetch, ConcurrentOpensMakeOneDownload) {
  add_article({.id = 5, .feed_id = 1, .content_html = std::string("stub"), .content_source = "summary"});
  // The promise started can be set only once, so a second download would throw here as well as
  // raise the count.
  std::promise<void> started, release;
  auto go = release.get_future().share();
  cv::PageFetcher slow = [&](const std::string&) {
    ++fetches;
    started.set_value();
    go.wait();
    return kPage;
  };
  auto first = std::async(std::launch::async, [&] { return cv::get_article(state, 5, slow); });
  // Without this wait the second open could start first and do the download itself.
  started.get_future().wait();
  // The last argument gives the waiter a 5 ms step and a 30 s limit, ample time for the release
  // below.
  auto second = std::async(std::launch::async, [&] { return cv::get_article(state, 5, slow, {5ms, 30s}); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);  // it waits for the first
  // Must come before the two get() calls, as the first open is blocked until then and the second
  // waits on it.
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(a->content_source, "fetched");
  EXPECT_EQ(b->content_source, "fetched");
  EXPECT_EQ(b->content_html, a->content_html);
}

TEST_F(Fetch, WaiterGivesUpAndFailedMarkFreesTheId) {
  add_article({.id = 6, .feed_id = 1, .content_html = std::nullopt, .content_source = "summary"});
  std::promise<void> started, release;
  auto go = release.get_future().share();
  // The empty page it finally returns is not valid content, so the first open ends as "failed".
  cv::PageFetcher slow = [&](const std::string&) {
    started.set_value();
    go.wait();
    return std::string();
  };
  auto first = std::async(std::launch::async, [&] { return cv::get_article(state, 6, slow); });
  started.get_future().wait();
  // After 50 ms the waiter stops and answers the row as it stands, without a download of its own.
  // Its html is still null here, where a finished open would give an empty string.
  auto b = cv::get_article(state, 6, failing(), {5ms, 50ms});
  EXPECT_EQ(b->content_source, "fetching");
  EXPECT_EQ(b->content_html, std::nullopt);  // as stored
  release.set_value();
  EXPECT_EQ(first.get()->content_source, "failed");

  // A failing 'fetching' statement answers its error and frees the id.
  add_article({.id = 8, .feed_id = 1, .content_html = std::nullopt, .content_source = "summary"});
  // Aborts only the update that marks an article as fetching, so the error strikes after the id is
  // claimed but before any download.
  sql([](cv::sqlite::Database& db) {
    db.exec_batch("CREATE TRIGGER no_fetching BEFORE UPDATE OF content_source ON articles "
                  "WHEN NEW.content_source = 'fetching' BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  });
  try {
    cv::get_article(state, 8, answering(kPage));
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "disk is full");
  }
  // An id left in the set would make later opens wait for a download that nobody is doing.
  EXPECT_FALSE(cv::FetchingArticles::global().contains(8));
}

TEST_F(Fetch, PrefetchChoosesAndCounts) {
  // Articles 1 and 4 qualify. Article 2 has the source "rss", article 3 is short but already holds
  // markup, and article 5 will be claimed by someone else.
  add_article({.id = 1, .feed_id = 1, .content_html = std::string("stub"), .content_source = "summary"});
  add_article({.id = 2, .feed_id = 1, .content_html = std::string("stub"), .content_source = "rss"});
  add_article({.id = 3, .feed_id = 1, .content_html = std::string("<b>x</b>"), .content_source = "summary"});
  add_article({.id = 4, .feed_id = 1, .content_html = std::nullopt, .content_source = "empty"});
  add_article({.id = 5, .feed_id = 1, .content_html = std::nullopt, .content_source = "empty"});

  // One unreadable id refuses the whole list before the first download, so the valid "1" is not
  // fetched either.
  EXPECT_THROW(cv::prefetch_article_content(state, {"1", "x"}, answering(kPage), 0ms), cv::Error);
  EXPECT_EQ(fetches.load(), 0);
  EXPECT_EQ(cv::prefetch_article_content(state, {}, answering(kPage), 0ms), 0);

  // The set is shared by the whole process, so the test has to release the id itself afterwards.
  ASSERT_TRUE(cv::FetchingArticles::global().claim(5));  // another task is on it
  // The repeated "1" is fetched once and the unknown "77" is passed over, which leaves 2.
  auto count = cv::prefetch_article_content(state, {"1", "1", "2", "3", "4", "5", "77"}, answering(kPage), 0ms);
  cv::FetchingArticles::global().release(5);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(fetches.load(), 2);
  EXPECT_EQ(source(1), "fetched");
  EXPECT_EQ(source(2), "rss");
  EXPECT_EQ(source(3), "summary");
  EXPECT_EQ(source(4), "fetched");
  EXPECT_EQ(source(5), "empty");

  // 500 bytes is one short of the limit: the article is tried and marked failed, but not counted.
  add_article({.id = 9, .feed_id = 1, .content_html = std::nullopt, .content_source = "summary"});
  EXPECT_EQ(cv::prefetch_article_content(state, {"9"}, answering(std::string(500, '<')), 0ms), 0);
  EXPECT_EQ(source(9), "failed");
}

/*
 * Exercises the article list, the read and favourite marks, and the download of full content when
 * an article is opened or prefetched. A test inserts feeds and articles, calls the JSON commands
 * or the C++ functions, then compares the answer with what the database row holds afterwards.
 * Downloads go through a PageFetcher, which is either a lambda that answers or throws as told, or
 * the real HTTP download against a local server. Opens and prefetches are tied together by the
 * row's content_source, its miss count and miss time, and by the process-wide set of ids being
 * fetched. An id claimed in that set has to be released, or a later open of it would wait.
 */
#include "articles/article.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "articles/article_page.hpp"
#include "formats/time_text.hpp"
#include "logging/log_filter.hpp"
#include "logging/logging_setup.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/article_fixture.hpp"
#include "support/crowded_pages.hpp"
#include "support/loopback_server.hpp"
#include "support/scripted_server.hpp"
#include "support/seconds_to_run.hpp"

using cv::testing::ArticleFixture;
using nlohmann::json;
using namespace std::chrono_literals;

// Two separate rules are pinned here. Stored content is enough at 200 bytes of any text, or at
// fewer bytes if it holds both '<' and '>'. A fetched page has to be longer than 500 bytes and
// hold a '<'.
TEST(NeedsFullContent, StubAndValidityBoundaries) {
  EXPECT_TRUE(cv::needs_full_content(std::nullopt));
  EXPECT_TRUE(cv::needs_full_content(std::string()));
  EXPECT_TRUE(cv::needs_full_content(std::string(199, 'a')));
  EXPECT_FALSE(cv::needs_full_content(std::string(200, 'a')));
  // These 150 bytes hold a '<' but no '>', so they still count as a stub. The 147 bytes of the
  // next line (3 + 140 + 4) pass because the tag is closed.
  EXPECT_TRUE(cv::needs_full_content("<" + std::string(149, 'a')));
  EXPECT_FALSE(cv::needs_full_content("<p>" + std::string(140, 'a') + "</p>"));

  EXPECT_FALSE(cv::is_valid_fetched_content("<p>" + std::string(493, 'a') + "</p>"));  // 500 bytes
  EXPECT_TRUE(cv::is_valid_fetched_content("<" + std::string(500, 'a')));             // 501 bytes
  // Length alone does not make a page valid: 2000 bytes without a '<' are refused, while the 501
  // bytes above pass with a single unclosed one.
  EXPECT_FALSE(cv::is_valid_fetched_content(std::string(2000, 'a')));
}

struct ArticleList : ArticleFixture {};

// A feed id arrives as text. Text that does not parse to a positive number means no feed filter,
// so both articles come back, whereas a valid number without a matching feed gives an empty list.
TEST_F(ArticleList, FeedFilterFallsBackToAllFeeds) {
  add_feed(17);
  add_feed(18);
  add_article({.id = 1, .feed_id = 17});
  add_article({.id = 2, .feed_id = 18});
  // A leading plus or zeros still parse, so "+17" and "017" both select feed 17. A leading space
  // does not, so " 17" falls back to all feeds, and "99" is a proper filter that matches nothing.
  struct Case {
    json feed_id;
    std::size_t count;
  } cases[] = {{nullptr, 2}, {"0", 2}, {"-3", 2}, {"abc", 2}, {"", 2}, {" 17", 2},
               {"17", 1},    {"+17", 1}, {"017", 1}, {"99", 0}};
  for (const auto& c : cases) {
    auto list = ok("get_articles", {{"input", {{"feedId", c.feed_id}}}});
    EXPECT_EQ(list.size(), c.count) << c.feed_id.dump();
  }
  // A JSON number is a type error for the whole argument, not a value that falls back: the feed id
  // has to be a string or null.
  EXPECT_NE(err("get_articles", {{"input", {{"feedId", 17}}}}).find("invalid args `input`"), std::string::npos);
}

// 152 articles are stored, 150 with dates a second apart, one dated later and one undated, so that
// the limit of 100, the order and the record's fields can be checked on one list.
TEST_F(ArticleList, NewestHundredFirstWithFlagsAndRecordForm) {
  add_feed(5, "Own title");
  sql([](cv::sqlite::Database& db) { db.execute("UPDATE feeds SET custom_title = 'Custom' WHERE id = 5"); });
  // The id rises with the time: i = 149 gives id 1149 at 00:02:29. The flags follow i, with even
  // numbers favourites and multiples of 3 read, so the filtered counts can be worked out by hand.
  for (int i = 0; i < 150; ++i) {
    char date[40];
    std::snprintf(date, sizeof date, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    add_article({.id = 1000 + i, .feed_id = 5, .published_at = std::string(date),
                 .is_favorite = i % 2 == 0, .is_read = i % 3 == 0});
  }
  add_article({.id = 5000, .feed_id = 5, .published_at = std::nullopt});
  // The id is beyond 2^53, where a double no longer holds every integer. It comes back exact
  // because the record carries ids as strings.
  const std::int64_t big = 7205759403792793600;
  add_article({.id = big, .feed_id = 5, .published_at = "2027-01-01T00:00:00+00:00", .content_source = std::nullopt});

  auto all = ok("get_articles", {{"input", json::object()}});
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0]["id"], std::to_string(big));
  // The row was stored with a NULL content_source, and the record shows it as "rss".
  EXPECT_EQ(all[0]["content_source"], "rss");
  EXPECT_EQ(all[1]["id"], "1149");
  // The newest place goes to the big id, which leaves 99 places for the dated run: 1149 down to
  // 1149 - 98 = 1051. The undated article falls outside the limit.
  EXPECT_EQ(all[99]["id"], "1051");

  std::vector<std::string> keys;
  for (auto& [k, v] : all[1].items()) keys.push_back(k);
  // Comparing vectors makes the order of the fields part of the check, not just their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "feed_id", "title", "url", "author", "published_at",
                                            "fetched_at", "content_html", "summary", "is_read", "is_favorite",
                                            "created_at", "feed_title", "enclosure_url", "enclosure_type",
                                            "content_source"}));
  // The feed also has a custom_title by now, but feed_title still gives the feed's own title.
  EXPECT_EQ(all[1]["feed_title"], "Own title");
  EXPECT_TRUE(all[1]["fetched_at"].is_null());

  auto both = ok("get_articles", {{"input", {{"onlyUnread", true}, {"onlyFavorite", true}, {"feedId", "5"}}}});
  for (const auto& a : both) {
    EXPECT_FALSE(a["is_read"].get<bool>());
    EXPECT_TRUE(a["is_favorite"].get<bool>());
  }
  EXPECT_EQ(both.size(), 50u);  // even and not a multiple of 3: 50 of 150
  // A null flag is accepted and means no filter. With only the unread articles there would be 100
  // of the 150 plus two more, so the limit would hide the difference in size; what this line pins
  // is that null is no error.
  auto unread_null = ok("get_articles", {{"input", {{"onlyUnread", nullptr}}}});
  EXPECT_EQ(unread_null.size(), 100u);

  // The NULL published_at comes after every dated article.
  sql([](cv::sqlite::Database& db) { db.execute("DELETE FROM articles WHERE id >= 1002 AND id < 5000"); });
  // The deletion leaves four articles: the big id, 1001, 1000 and the undated one. Without it the
  // undated article would stay behind the limit and could not be seen in last place.
  auto rest = ok("get_articles", {{"input", json::object()}});
  EXPECT_EQ(rest.back()["id"], "5000");
}

// The eight filter combinations: feed 1 or none, unread only, favourites only.
std::vector<cv::GetArticlesInput> every_filter() {
  std::vector<cv::GetArticlesInput> out;
  // The bits fix the position of each combination: 1 is the feed, 2 unread, 4 favourites, so index
  // 5 is feed 1 with favourites. The expected lists in the ordering test are matched by this
  // index, so a change here has to be made there too.
  for (int bits = 0; bits < 8; ++bits) {
    cv::GetArticlesInput in;
    if (bits & 1) in.feed_id = "1";
    if (bits & 2) in.only_unread = true;
    if (bits & 4) in.only_favorite = true;
    out.push_back(in);
  }
  return out;
}

// Six of the eight articles share one time, so their order rests on the tie-break alone. It is
// pinned for each filter because the direction of the ids differs between filters.
TEST_F(ArticleList, EqualTimesComeInTheOrderOfTheirFilter) {
  add_feed(1);
  add_feed(2);
  const std::string t = "2026-01-01T00:00:00+00:00";
  // The ids are inserted out of order, so a list that merely followed insertion would not match.
  // Article 9 is later than the ties, and 7 has no time at all.
  struct Row {
    std::int64_t id, feed;
    std::optional<std::string> at;
    bool read, favorite;
  } rows[] = {
      {4, 1, t, false, false}, {1, 1, t, false, true}, {6, 2, t, true, false},
      {3, 2, t, false, true},  {5, 1, t, false, true}, {2, 1, t, true, true},
      {9, 1, "2026-02-01T00:00:00+00:00", false, true}, {7, 1, std::nullopt, false, true},
  };
  for (const auto& r : rows)
    add_article({.id = r.id, .feed_id = r.feed, .published_at = r.at, .is_favorite = r.favorite, .is_read = r.read});

  // Ties by descending id in the whole list and among the favourites, by ascending id as soon as
  // a feed or the unread filter applies; the undated article always last.
  const std::vector<std::vector<std::int64_t>> want = {
      {9, 6, 5, 4, 3, 2, 1, 7},  // all
      {9, 1, 2, 4, 5, 7},        // feed 1
      {9, 1, 3, 4, 5, 7},        // unread
      {9, 1, 4, 5, 7},           // feed 1, unread
      {9, 5, 3, 2, 1, 7},        // favourites
      {9, 1, 2, 5, 7},           // feed 1, favourites
      {9, 1, 3, 5, 7},           // unread favourites
      {9, 1, 5, 7},              // feed 1, unread favourites
  };
  auto filters = every_filter();
  // As an example, filter 2 is unread only: it drops the read articles 6 and 2, and the ties 1, 3,
  // 4 and 5 come in ascending order between 9 and 7.
  for (std::size_t i = 0; i < filters.size(); ++i) {
    std::vector<std::int64_t> ids;
    for (const auto& a : cv::get_articles(state, filters[i])) ids.push_back(a.id);
    EXPECT_EQ(ids, want[i]) << "filter " << i;
  }
}

// The SQL is taken from the trace log while the list runs, then handed to SQLite for its query
// plan, so the statements checked are the ones really executed rather than copies kept in the
// test.
TEST_F(ArticleList, EveryFilterReadsAnIndexInListOrder) {
  add_feed(1);
  std::vector<std::string> statements;
  auto all = cv::log::Filter::parse_lenient("trace");
  cv::log::detail::set_test_sink([&](const cv::log::Record& r) {
    // The prefix "SQL: " is 5 characters long, and the rest is the statement. A change to that log
    // text would leave the list empty and fail the count below.
    if (r.message.starts_with("SQL: ")) statements.emplace_back(r.message.substr(5));
  }, &all);
  for (const auto& in : every_filter()) cv::get_articles(state, in);
  // The sink has to go before the plans are read. The EXPLAIN statements run through the same
  // database code, and logging them would add to the vector while it is being walked.
  cv::log::detail::set_test_sink({});

  // Each of the eight calls has to log exactly one statement; an additional query in get_articles
  // would show up here.
  ASSERT_EQ(statements.size(), 8u);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& s = statements[i];
    std::string plan;
    sql([&](cv::sqlite::Database& db) {
      // Column 3 of EXPLAIN QUERY PLAN is the readable detail, where SQLite names the index it
      // uses and reports a separate sort as a TEMP B-TREE.
      auto st = db.prepare("EXPLAIN QUERY PLAN " + s);
      while (st.step()) plan += st.get_text(3) + "\n";
    });
    // No sort of all matching rows: the articles come off an index already newest first.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << s << "\n" << plan;
    // The table is expected under its alias "a" and on an index whose name starts with
    // idx_articles_, so renaming either one breaks this check.
    EXPECT_NE(plan.find("a USING INDEX idx_articles_"), std::string::npos) << s << "\n" << plan;
  }
}

// The list's log names each title by its first 30 characters, never cutting one.
TEST_F(ArticleList, LoggedTitlesKeepTheirFirstThirtyCharacters) {
  add_feed(1);
  // The first title has 31 characters and its 30th takes two bytes, so a cut at 30 bytes would
  // split it. The second starts with a four-byte character that counts as one, which leaves room
  // for 29 of the 40 letters.
  struct Case {
    std::int64_t id;
    std::string title, logged;
  } cases[] = {
      {1, std::string(29, 'a') + "\xC3\xA9\xE4\xB8\xAD", std::string(29, 'a') + "\xC3\xA9"},
      {2, "\xF0\x9F\x98\x80" + std::string(40, 'b'), "\xF0\x9F\x98\x80" + std::string(29, 'b')},
      {3, "short", "short"},
  };
  for (const auto& c : cases) {
    add_article({.id = c.id, .feed_id = 1});
    sql([&](cv::sqlite::Database& db) { db.execute("UPDATE articles SET title = ?1 WHERE id = ?2", c.title, c.id); });
  }
  std::vector<std::string> lines;
  auto all = cv::log::Filter::parse_lenient("debug");
  cv::log::detail::set_test_sink([&](const cv::log::Record& r) { lines.emplace_back(r.message); }, &all);
  cv::get_articles(state, cv::GetArticlesInput{});
  cv::log::detail::set_test_sink({});
  for (const auto& c : cases) {
    // The closing quote and comma are part of the text searched for, so a title logged longer than
    // expected does not match either.
    const std::string want = "id=" + std::to_string(c.id) + ", title=\"" + c.logged + "\",";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; }))
        << want;
  }
}

// Marks can be repeated, and an id without an article is no error: both answer null. Only text
// that is not a number is refused.
TEST_F(ArticleList, MarksValidateIdsAndChangeOneFlag) {
  add_feed(1);
  add_article({.id = 10, .feed_id = 1});
  EXPECT_TRUE(ok("mark_article_read", {{"id", "10"}, {"isRead", true}}).is_null());
  EXPECT_TRUE(ok("mark_article_read", {{"id", "10"}, {"isRead", true}}).is_null());
  // The sign is accepted here as in the feed filter, so "+10" marks article 10.
  EXPECT_TRUE(ok("mark_article_favorite", {{"id", "+10"}, {"isFavorite", true}}).is_null());
  EXPECT_TRUE(ok("mark_article_favorite", {{"id", "999"}, {"isFavorite", true}}).is_null());
  auto flags = sql([](cv::sqlite::Database& db) {
    return db.query_row("SELECT is_read, is_favorite, read_at FROM articles WHERE id = 10",
                        [](auto& st) { return std::tuple(st.get_int64(0), st.get_int64(1), st.is_null(2)); });
  });
  // Both flags are set and neither call cleared the other. The third value is true because read_at
  // is still NULL: marking as read does not fill it.
  EXPECT_EQ(flags, std::tuple(std::int64_t{1}, std::int64_t{1}, true));
  EXPECT_EQ(err("mark_article_read", {{"id", "12a"}, {"isRead", true}}),
            "Invalid article ID: invalid digit found in string");
  EXPECT_EQ(err("mark_article_favorite", {{"id", ""}, {"isFavorite", false}}),
            "Invalid article ID: cannot parse integer from empty string");
}

namespace {

// The 600 letters put the page over the 500-byte limit for fetched content. The relative image
// address shows whether it is resolved against the article's own address.
const std::string kPage = "<p>" + std::string(600, 'w') + "</p><img src=\"pic.png\">";

}  // namespace

// Holds what the download tests share: feed 1 for their articles, a count of fetcher calls,
// fetchers with a fixed outcome, and direct reads of the row.
struct Fetch : cv::testing::ArticleFixture {
  // Atomic because some tests run the fetcher on other threads while the test thread goes on.
  std::atomic<int> fetches{0};
  Fetch() { add_feed(1); }
  // Reads the column itself, with NULL shown as "NULL". The article record shows a NULL source as
  // "rss", so it could not tell the two apart.
  std::string source(std::int64_t id) {
    return sql([&](cv::sqlite::Database& db) {
      return db.query_row("SELECT COALESCE(content_source, 'NULL') FROM articles WHERE id = ?1",
                          [](auto& st) { return st.get_text(0); }, id);
    });
  }
  // The page is copied into the lambda, so the fetcher outlives the argument. It does hold the
  // fixture by pointer, for the count.
  cv::PageFetcher answering(std::string page) {
    return [this, page](const std::string&) {
      ++fetches;
      return page;
    };
  }
  // Throws a plain Error, which get_article treats as a final failure. The same message in a
  // PageError marked Unreached, as below, leaves the source alone and counts a miss instead.
  cv::PageFetcher failing() {
    return [this](const std::string&) -> std::string {
      ++fetches;
      throw cv::Error("Failed to fetch: connection refused");
    };
  }
  cv::PageFetcher unreached() {
    return [this](const std::string&) -> std::string {
      ++fetches;
      throw cv::article::PageError(cv::article::PageMiss::Unreached, "Failed to fetch: connection refused");
    };
  }
  // The misses counted for the article and whether the time of the last is set.
  std::pair<std::int64_t, bool> misses(std::int64_t id) {
    return sql([&](cv::sqlite::Database& db) {
      return db.query_row("SELECT fetch_misses, fetch_missed_at IS NOT NULL FROM articles WHERE id = ?1",
                          [](auto& st) { return std::pair(st.get_int64(0), st.get_bool(1)); }, id);
    });
  }
  // Moves the stored time of the last miss into the past, so that waits of half an hour and more
  // can be tested without waiting. The miss count stays as it is.
  void missed_ago(std::int64_t id, std::chrono::minutes ago) {
    sql([&](cv::sqlite::Database& db) {
      db.execute("UPDATE articles SET fetch_missed_at = ?1 WHERE id = ?2",
                 cv::timetext::to_rfc3339_local(std::chrono::system_clock::now() - ago), id);
    });
  }
};

// Each case is one article opened once. The stored text and source decide whether a download
// happens, and the page decides whether it ends as "fetched" or "failed".
TEST_F(Fetch, StatesOfOneOpen) {
  // A source of "fetched" or "failed" is final even with too little text. "fetching" is not: with
  // no task holding the id, it is a leftover and the article is downloaded again.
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
    add_article({.id = ++id, .feed_id = 1, .content_html = c.stored, .content_source = c.source,
                 .url = "https://site.example/a/" + std::to_string(id)});
    // The count is shared by the fixture, so it has to start from zero for each case.
    fetches = 0;
    auto a = cv::get_article(state, id, c.fails ? failing() : answering(c.page));
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(fetches.load(), c.fetches) << c.what;
    EXPECT_EQ(source(id), c.source_after) << c.what;
    // The returned article has to agree with the row just read, so the answer reflects the state
    // after the download and not before it.
    EXPECT_EQ(a->content_source, c.source_after) << c.what;
    ASSERT_TRUE(a->content_html) << c.what;
    if (c.source_after == "fetched" && c.fetches) {
      EXPECT_NE(a->fetched_at, std::nullopt) << c.what;
      if (c.page == kPage) {
        EXPECT_NE(a->content_html->find("{{img:https://site.example/a/pic.png}}"), std::string::npos) << *a->content_html;
      }
    } else {
      // Without new content the stored text comes back unchanged, and a stored NULL comes back as
      // an empty string.
      EXPECT_EQ(*a->content_html, c.stored.value_or("")) << c.what;
    }
    // The id has to be free after success, failure and no download alike; one left in the set
    // would hold up the next open.
    EXPECT_FALSE(cv::FetchingArticles::global().contains(id)) << c.what;
  }
}

// The stored HTML is over 200 bytes, so no fetch takes place, yet its images are still rewritten
// when the article is opened. The address /x.png starts at the root of the site, so the /a/ of the
// article is dropped.
TEST_F(Fetch, StoredHtmlGetsPlaceholdersWithoutDownload) {
  const std::string html = "<div>" + std::string(300, 'a') + "<img src=\"/x.png\"></div>";
  add_article({.id = 1, .feed_id = 1, .content_html = html, .content_source = "failed",
               .url = "https://site.example/a/1"});
  auto a = cv::get_article(state, 1, failing());
  EXPECT_EQ(fetches.load(), 0);
  const std::string rewritten = "<div>" + std::string(300, 'a') + "<img src=\"{{img:https://site.example/x.png}}\"></div>";
  EXPECT_EQ(*a->content_html, rewritten);
  sql([](cv::sqlite::Database& db) {
    // An UPDATE adds no row, so it relies on the one for the image being there after the first
    // open. Once local_path is set, the same image is given as an asset placeholder instead of a
    // remote one.
    db.execute("UPDATE article_assets SET local_path = '1_x.png' WHERE article_id = 1");
  });
  a = cv::get_article(state, 1, failing());
  EXPECT_NE(a->content_html->find("{{asset:1_x.png}}"), std::string::npos);
  EXPECT_FALSE(cv::get_article(state, 999, failing()));
  EXPECT_FALSE(cv::get_article(state, 999, failing()));  // and no waiting for it
}

// The first download is held open by a promise, so the second open is sure to arrive while the id
// is taken. It has to wait and then return the first one's result.
TEST_F(Fetch, ConcurrentOpensMakeOneDownload) {
  add_article({.id = 5, .feed_id = 1, .content_html = std::string("stub"), .content_source = "summary"});
  std::promise<void> started, release;
  auto go = release.get_future().share();
  cv::PageFetcher slow = [&](const std::string&) {
    ++fetches;
    // A promise can be set only once, so a second download would throw here as well as raise the
    // count.
    started.set_value();
    go.wait();
    return kPage;
  };
  auto first = std::async(std::launch::async, [&] { return cv::get_article(state, 5, slow); });
  // Waiting for the fetcher to start ensures that the first open already owns the id; otherwise
  // the second might win and become the downloader.
  started.get_future().wait();
  // The 30 seconds leave ample time for the first open to finish, so this waiter does not give up;
  // the next test uses 50ms to make it do so.
  auto second = std::async(std::launch::async, [&] { return cv::get_article(state, 5, slow, {5ms, 30s}); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);  // it waits for the first
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(a->content_source, "fetched");
  EXPECT_EQ(b->content_source, "fetched");
  EXPECT_EQ(b->content_html, a->content_html);
}

// Covers the two ways an open ends without content of its own: the wait runs out while another
// open is downloading, and the row cannot be marked as "fetching" at all.
TEST_F(Fetch, WaiterGivesUpAndFailedMarkFreesTheId) {
  add_article({.id = 6, .feed_id = 1, .content_html = std::nullopt, .content_source = "summary"});
  std::promise<void> started, release;
  auto go = release.get_future().share();
  cv::PageFetcher slow = [&](const std::string&) {
    started.set_value();
    go.wait();
    return std::string();
  };
  auto first = std::async(std::launch::async, [&] { return cv::get_article(state, 6, slow); });
  started.get_future().wait();
  // The first open is still blocked, so this one runs out of time and answers with the row as it
  // stands. Its fetcher would have turned the source into "failed" had it been used.
  auto b = cv::get_article(state, 6, failing(), {5ms, 50ms});
  EXPECT_EQ(b->content_source, "fetching");
  EXPECT_EQ(b->content_html, std::nullopt);  // as stored
  release.set_value();
  // The fetcher returned an empty page, which is below the limit for valid content, so the first
  // open ends as "failed".
  EXPECT_EQ(first.get()->content_source, "failed");

  // A failing 'fetching' statement answers its error and frees the id.
  add_article({.id = 8, .feed_id = 1, .content_html = std::nullopt, .content_source = "summary"});
  sql([](cv::sqlite::Database& db) {
    // The trigger aborts just the update that sets 'fetching', and SQLite passes on the text given
    // to RAISE as the error message, which is why the exact text can be compared below.
    db.exec_batch("CREATE TRIGGER no_fetching BEFORE UPDATE OF content_source ON articles "
                  "WHEN NEW.content_source = 'fetching' BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  });
  try {
    cv::get_article(state, 8, answering(kPage));
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "disk is full");
  }
  // The id was claimed before the failing statement, so the error path has to give it back.
  EXPECT_FALSE(cv::FetchingArticles::global().contains(8));
}

// The articles differ in source and text so that each shows one reason for the prefetch to take or
// skip it. The return value counts the articles that got content, not the attempts.
TEST_F(Fetch, PrefetchChoosesAndCounts) {
  add_article({.id = 1, .feed_id = 1, .content_html = std::string("stub"), .content_source = "summary"});
  add_article({.id = 2, .feed_id = 1, .content_html = std::string("stub"), .content_source = "rss"});
  add_article({.id = 3, .feed_id = 1, .content_html = std::string("<b>x</b>"), .content_source = "summary"});
  add_article({.id = 4, .feed_id = 1, .content_html = std::nullopt, .content_source = "empty"});
  add_article({.id = 5, .feed_id = 1, .content_html = std::nullopt, .content_source = "empty"});

  // One bad id rejects the whole list before anything is downloaded, even though "1" comes first
  // and is valid.
  EXPECT_THROW(cv::prefetch_article_content(state, {"1", "x"}, answering(kPage), 0ms), cv::Error);
  EXPECT_EQ(fetches.load(), 0);
  EXPECT_EQ(cv::prefetch_article_content(state, {}, answering(kPage), 0ms), 0);

  ASSERT_TRUE(cv::FetchingArticles::global().claim(5));  // another task is on it
  // Articles 1 and 4 are downloaded. The repeated 1 is done once, 2 has the source "rss", 3 holds
  // a closed tag and needs nothing, 5 is claimed and 77 does not exist.
  auto count = cv::prefetch_article_content(state, {"1", "1", "2", "3", "4", "5", "77"}, answering(kPage), 0ms);
  // The set belongs to the process and not to the fixture, so a claim kept here would reach into
  // later tests that use article 5.
  cv::FetchingArticles::global().release(5);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(fetches.load(), 2);
  EXPECT_EQ(source(1), "fetched");
  EXPECT_EQ(source(2), "rss");
  EXPECT_EQ(source(3), "summary");
  EXPECT_EQ(source(4), "fetched");
  EXPECT_EQ(source(5), "empty");

  add_article({.id = 9, .feed_id = 1, .content_html = std::nullopt, .content_source = "summary"});
  // These 500 bytes are one short of a valid page, so the article is tried, marked "failed" and
  // left out of the count.
  EXPECT_EQ(cv::prefetch_article_content(state, {"9"}, answering(std::string(500, '<')), 0ms), 0);
  EXPECT_EQ(source(9), "failed");
}

// What a download that gave no content leaves behind, opened and prefetched: a page never
// reached keeps the source the article had (NULL and a "fetching" left behind included) and
// counts the miss; a page without an article is "failed"; a download that quitting cut short
// was no try at all.
TEST_F(Fetch, WhatAFailedDownloadLeaves) {
  // Builds a fetcher that counts the call and then runs the given function, which throws. The
  // return after it only satisfies the return type.
  auto throwing = [this](std::function<void()> fail) -> cv::PageFetcher {
    return [this, fail](const std::string&) -> std::string {
      ++fetches;
      fail();
      return "";
    };
  };
  using cv::article::PageError;
  using cv::article::PageMiss;
  struct Case {
    const char* what;
    std::optional<std::string> source;
    cv::PageFetcher fetch;
    std::string source_after;
    std::int64_t misses;
  } cases[] = {
      {"unreached", "summary", unreached(), "summary", 1},
      {"unreached, empty", "empty", unreached(), "empty", 1},
      {"unreached, NULL source", std::nullopt, unreached(), "NULL", 1},
      {"unreached, left in fetching", "fetching", unreached(), "fetching", 1},
      {"no article there", "summary",
       throwing([] { throw PageError(PageMiss::Unusable, "Failed to fetch page: HTTP 404"); }), "failed", 0},
      {"any other failure", "summary", failing(), "failed", 0},
      {"unusable text", "summary", answering("short"), "failed", 0},
      {"cut by quitting", "summary",
       throwing([] { throw PageError(PageMiss::Unreached, "Failed to fetch: error sending request for url "
                                                          "(http://site.example/a): the program is quitting"); }),
       "summary", 0},
      {"pool dropped by quitting", "empty", throwing([] { throw cv::Error("the program is quitting"); }), "empty", 0},
  };
  std::int64_t id = 300;
  // The same cases run twice, first through an open and then through a prefetch, with a new
  // article each time so that no state carries over.
  for (bool ahead : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(ahead ? "prefetched, " : "opened, ") + c.what;
      // The prefetch never takes a NULL or "fetching" source.
      if (ahead && (!c.source || *c.source == "fetching")) continue;
      add_article({.id = ++id, .feed_id = 1, .content_html = std::string("stub"), .content_source = c.source,
                   .url = "https://site.example/a/" + std::to_string(id)});
      fetches = 0;
      if (ahead) {
        EXPECT_EQ(cv::prefetch_article_content(state, {std::to_string(id)}, c.fetch, 0ms), 0) << what;
      } else {
        auto a = cv::get_article(state, id, c.fetch);
        ASSERT_TRUE(a) << what;
        // The record shows a NULL source as "rss", while the row itself, checked below, still
        // holds NULL.
        EXPECT_EQ(a->content_source, c.source_after == "NULL" ? "rss" : c.source_after) << what;
        EXPECT_EQ(a->content_html, "stub") << what;
      }
      EXPECT_EQ(fetches.load(), 1) << what;
      EXPECT_EQ(source(id), c.source_after) << what;
      // The time of the last miss is set exactly when a miss was counted; a "failed" article and
      // one cut short by quitting have neither.
      EXPECT_EQ(misses(id), std::pair(c.misses, c.misses > 0)) << what;
      EXPECT_FALSE(cv::FetchingArticles::global().contains(id)) << what;
    }
  }
}

// Every open of a page never reached tries it again; the prefetch tries it again only 30 minutes
// after the first miss and an hour after the second, and after the third leaves it to the next
// open.
TEST_F(Fetch, PrefetchTriesAPageNeverReachedAgainAtABoundedPace) {
  add_article({.id = 1, .feed_id = 1, .content_html = std::string("stub"), .content_source = "summary"});
  // Returns the number of downloads this one prefetch made, which is 0 when the article was
  // skipped and 1 when it was tried.
  auto prefetch = [&](const cv::PageFetcher& f) {
    fetches = 0;
    cv::prefetch_article_content(state, {"1"}, f, 0ms);
    return fetches.load();
  };
  EXPECT_EQ(prefetch(unreached()), 1);
  EXPECT_EQ(misses(1).first, 1);
  EXPECT_EQ(prefetch(unreached()), 0);  // as at every refresh that follows
  // A minute on either side of the limit pins it: 29 minutes is too soon and 31 is enough. The
  // second miss then sets a new time, and the same is done around the hour.
  missed_ago(1, 29min);
  EXPECT_EQ(prefetch(unreached()), 0);
  missed_ago(1, 31min);
  EXPECT_EQ(prefetch(unreached()), 1);
  EXPECT_EQ(misses(1).first, 2);
  missed_ago(1, 59min);
  EXPECT_EQ(prefetch(unreached()), 0);
  missed_ago(1, 61min);
  EXPECT_EQ(prefetch(unreached()), 1);
  EXPECT_EQ(misses(1).first, 3);
  // After three misses no amount of time helps. Even a fetcher that would succeed is not called 30
  // days later.
  missed_ago(1, std::chrono::hours(24 * 30));
  EXPECT_EQ(prefetch(answering(kPage)), 0);
  EXPECT_EQ(source(1), "summary");

  // Opening it tries it all the same, and each open counts another miss.
  fetches = 0;
  cv::get_article(state, 1, unreached());
  cv::get_article(state, 1, unreached());
  EXPECT_EQ(fetches.load(), 2);
  // The two opens add to the three misses of the prefetch, so opening an article neither obeys the
  // limit of three nor resets the count.
  EXPECT_EQ(misses(1).first, 5);
  EXPECT_EQ(cv::get_article(state, 1, answering(kPage))->content_source, "fetched");

  // An open that missed paces the prefetch as its own misses do.
  add_article({.id = 2, .feed_id = 1, .content_html = std::nullopt, .content_source = "empty"});
  cv::get_article(state, 2, unreached());
  fetches = 0;
  // The single miss from the open starts the same half-hour wait, so the prefetch passes over the
  // article now and takes it after 31 minutes.
  EXPECT_EQ(cv::prefetch_article_content(state, {"2"}, answering(kPage), 0ms), 0);
  missed_ago(2, 31min);
  EXPECT_EQ(cv::prefetch_article_content(state, {"2"}, answering(kPage), 0ms), 1);
  EXPECT_EQ(source(2), "fetched");
}

namespace {

// The length is computed from the body in bytes, so the client knows where the answer ends.
std::string reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The 700 letters keep the extracted article over the 500-byte limit, so a failure with this page
// is due to the status of the answer and not to its size.
const std::string kArticlePage = "<html><body><article><h1>Story</h1><p>" + std::string(700, 'w') +
                                 " the whole story.</p></article></body></html>";

// How many requests the host saw for the target.
std::size_t requests_for(cv::testing::ScriptedServer& host, const std::string& target) {
  std::size_t n = 0;
  // The whole request line is compared, so a request that follows a redirect to another path is
  // not counted for the first one.
  for (const auto& seen : host.take_seen())
    if (seen.line == "GET " + target + " HTTP/1.1") ++n;
  return n;
}

}  // namespace

// An article opened while its host refused every connection is downloaded once the host is up,
// at the next open, through the real download on the same port; then never again.
TEST_F(Fetch, AnArticleOpenedWhileItsHostWasDownGetsItsContentOnceTheHostIsUp) {
  // The server has its port before it accepts connections, so the article's address can be stored
  // now and still be right once the host is up.
  cv::testing::ScriptedServer host(cv::testing::ScriptedServer::Start::Down);
  cv::http::Client client;
  cv::rt::Runtime rt{2, 1};
  auto download = [&](const std::string& url) { return cv::article::fetch_full_content(url, client, rt); };
  const std::string url = "http://127.0.0.1:" + std::to_string(host.port()) + "/story";
  add_article({.id = 1, .feed_id = 1, .content_html = std::string("A teaser."), .content_source = "summary", .url = url});

  auto a = cv::get_article(state, 1, download);
  EXPECT_EQ(a->content_source, "summary");
  EXPECT_EQ(a->content_html, "A teaser.");
  a = cv::get_article(state, 1, download);  // still down
  EXPECT_EQ(a->content_source, "summary");
  // A refused connection counts as a page not reached, so both opens add a miss and the teaser
  // with its source stays.
  EXPECT_EQ(misses(1).first, 2);

  host.on("/story", {reply("200 OK", kArticlePage)});
  host.come_up();
  a = cv::get_article(state, 1, download);
  EXPECT_EQ(a->content_source, "fetched");
  EXPECT_NE(a->content_html->find("the whole story."), std::string::npos) << *a->content_html;
  cv::get_article(state, 1, download);
  EXPECT_EQ(cv::prefetch_article_content(state, {"1"}, download, 0ms), 0);
  // One request in all: the refused attempts did not get as far as the host, and the later open
  // and the prefetch find the source "fetched" and do not ask again.
  EXPECT_EQ(requests_for(host, "/story"), 1u);
}

// Opened twice, through the real download: a page the server could not serve now is tried at
// each open; a page that answered without an article is downloaded once.
TEST_F(Fetch, EachAnswerOfTheHostOpenedTwice) {
  cv::testing::ScriptedServer host;
  cv::http::Client client(cv::http::ClientOptions{.timeout = 300ms});  // nothing comes from /silent
  cv::rt::Runtime rt{2, 1};
  auto download = [&](const std::string& url) { return cv::article::fetch_full_content(url, client, rt); };
  // The 503 and the 404 below carry a complete article in the body and still give no content,
  // because the status decides. It also decides whether the page is tried again.
  host.on("/503", {reply("503 Service Unavailable", kArticlePage)});
  host.on("/502", {reply("502 Bad Gateway", "<p>bad gateway</p>")});
  host.on("/429", {reply("429 Too Many Requests", "")});
  host.on("/silent", {"", true});
  host.on("/404", {reply("404 Not Found", kArticlePage)});
  host.on("/410", {reply("410 Gone", "")});
  // The redirect is followed, and the 404 at its target settles the outcome: "failed" after one
  // request to /moved.
  host.on("/moved", {"HTTP/1.1 301 Moved Permanently\r\nLocation: /404\r\nContent-Length: 0\r\n\r\n"});
  host.on("/nothing", {reply("200 OK", "<html><body><nav><a href=/>home</a></nav></body></html>")});
  struct Case {
    std::string target;
    std::size_t requests;  // over the two opens
    std::string source_after;
  } cases[] = {
      {"/503", 2, "summary"},    {"/502", 2, "summary"}, {"/429", 2, "summary"},  {"/silent", 2, "summary"},
      {"/404", 1, "failed"},     {"/410", 1, "failed"},  {"/moved", 1, "failed"}, {"/nothing", 1, "failed"},
  };
  std::int64_t id = 10;
  for (const auto& c : cases) {
    add_article({.id = ++id, .feed_id = 1, .content_html = std::string("A teaser."), .content_source = "summary",
                 .url = "http://127.0.0.1:" + std::to_string(host.port()) + c.target});
    cv::get_article(state, id, download);
    auto a = cv::get_article(state, id, download);
    EXPECT_EQ(requests_for(host, c.target), c.requests) << c.target;
    EXPECT_EQ(a->content_source, c.source_after) << c.target;
    EXPECT_EQ(a->content_html, "A teaser.") << c.target;
    // The pages that are tried again count one miss per open, 2 in all. A "failed" article has
    // none, since its host did answer.
    EXPECT_EQ(misses(id).first, c.source_after == "failed" ? 0 : 2) << c.target;
  }
}

// A page whose start tags carry hundreds of thousands of attributes took the parser minutes;
// opened through the program, each is extracted in no more than a few times what an ordinary
// article of its size takes, opened beside it. One that makes the parser copy formatting
// elements past its budget fails soon, and keeps the summary.
TEST_F(Fetch, CrowdedTagsCostWhatTheirSizeDoes) {
  // What a crowded page may cost, as a multiple of an ordinary article of its size.
  constexpr double kCrowdedBound = 40;
  const auto pages = cv::testing::crowded_pages();
  std::vector<std::string> ordinary;
  for (const auto& page : pages) ordinary.push_back(cv::testing::ordinary_article(page.html.size()));
  // Declared after the two page lists because its handlers refer to them: locals are destroyed in
  // reverse order, so the server goes first.
  cv::testing::LoopbackServer site;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    // Not a text type: the test server would compress megabytes of text, in the time measured.
    site.server.Get("/p" + std::to_string(k), [&pages, k](const httplib::Request&, httplib::Response& res) {
      res.set_content(pages[k].html, "application/octet-stream; charset=utf-8");
    });
    site.server.Get("/o" + std::to_string(k), [&ordinary, k](const httplib::Request&, httplib::Response& res) {
      res.set_content(ordinary[k], "application/octet-stream; charset=utf-8");
    });
  }
  site.start();
  cv::http::Client client;
  cv::rt::Runtime rt{2, 1};
  auto download = [&](const std::string& url) { return cv::article::fetch_full_content(url, client, rt); };
  std::int64_t next_id = 500;
  // Each time a new article of the page, so that each is fetched and extracted.
  auto open = [&](const std::string& path) {
    const std::int64_t id = next_id++;
    // The query string makes the address differ for each open, while the handler is still found by
    // its path alone.
    add_article({.id = id, .feed_id = 1, .content_html = std::string("stub"), .content_source = "summary",
                 .url = site.url(path + "?" + std::to_string(id))});
    return cv::get_article(state, id, download);
  };
  for (std::size_t k = 0; k < pages.size(); ++k) {
    SCOPED_TRACE(pages[k].what);
    const std::string n = std::to_string(k);
    // The type is taken from the lambda without running it. The timed lambda assigns to this
    // variable, so the checks below look at an article that was really measured.
    decltype(open("")) a;
    const double ratio =
        cv::testing::times_as_long([&] { a = open("/p" + n); }, [&] { (void)open("/o" + n); }, kCrowdedBound);
    // Printed before the assertions, so the measured ratio is there even when one of them stops
    // the test.
    std::printf("  %s: %.2f times the ordinary page\n", pages[k].what, ratio);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->content_html);
    if (pages[k].extracts) {
      EXPECT_EQ(a->content_source, "fetched");
      EXPECT_NE(a->content_html->find(cv::testing::kCrowdedArticleText), std::string::npos);
      // Finding the word "home" would mean that text from outside the article came through the
      // extraction.
      EXPECT_EQ(a->content_html->find("home"), std::string::npos);
    } else {
      EXPECT_EQ(a->content_source, "failed");
      EXPECT_EQ(*a->content_html, "stub");
    }
    // The bound holds for the pages that fail to extract as well: giving up has to be quick too.
    EXPECT_LT(ratio, kCrowdedBound);
  }
}

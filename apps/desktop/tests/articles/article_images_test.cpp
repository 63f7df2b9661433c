#include "articles/article.hpp"
#include "articles/article_images.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include "formats/text_replace.hpp"
#include "notes/obsidian.hpp"
#include "platform/http.hpp"
#include "platform/shared_commits.hpp"
#include "support/article_fixture.hpp"
#include "support/headless_process.hpp"
#include "support/loopback_server.hpp"
#include "support/process_cpu.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

TEST(ImageNames, EntityDecodingAndFileNames) {
  EXPECT_EQ(cv::unescape_image_url("a?x=1&amp;y=2&amp;lt;&AMP;&#x2f;&#x2F;&#39;&#61;"), "a?x=1&y=2<&AMP;&#x2f;/'=");
  struct Case {
    const char* url;
    const char* ext;
  } cases[] = {
      {"http://h/pics/photo.JPG?w=300", "JPG"}, {"http://h/image", "jpg"},   {"http://h/a.b/c", "jpg"},
      {"http://h/x.", ""},                       {"not a url", "jpg"},        {"http://h/x.toolong", "jpg"},
      {"http://h/a.we-b", "jpg"},                {"http://h/a.webp", "webp"},
  };
  for (const auto& c : cases) {
    auto name = cv::article_image_file_name(42, c.url);
    EXPECT_TRUE(name.starts_with("42_")) << name;
    EXPECT_EQ(name.size(), 3 + 16 + 1 + std::string(c.ext).size()) << c.url;
    EXPECT_TRUE(name.ends_with(std::string(".") + c.ext)) << c.url << " -> " << name;
  }
  // The first 16 hex digits of SHA-256("abc").
  EXPECT_EQ(cv::article_image_file_name(1, "abc"), "1_ba7816bf8f01cfea.jpg");
  EXPECT_FALSE(cv::image_file_path("/d", "../x"));
  EXPECT_FALSE(cv::image_file_path("/d", "a/b"));
  EXPECT_FALSE(cv::image_file_path("/d", ".."));
  EXPECT_EQ(*cv::image_file_path("/d", "1_a.png"), fs::path("/d/1_a.png"));
}

struct Images : cv::testing::ArticleFixture {
  Images() {
    add_feed(1);
    add_article({.id = 7, .feed_id = 1, .url = "https://site.example/posts/1"});
  }
  std::vector<cv::ImageRow> rows() {
    return sql([](cv::sqlite::Database& db) { return cv::read_article_image_rows(db, 7); });
  }
  std::string rewrite(const std::string& html, const std::string& base = "https://site.example/posts/1") {
    return cv::process_article_images(state, 7, html, base);
  }
  void record(const std::string& url, const std::string& file) {
    sql([&](cv::sqlite::Database& db) {
      db.execute("UPDATE article_assets SET local_path = ?1 WHERE article_id = 7 AND url = ?2", file, url);
    });
  }
};

TEST_F(Images, RewriteTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<p>no images</p>", "<p>no images</p>"},
      {"<img src='a.png'>", R"(<img src="{{img:https://site.example/posts/a.png}}">)"},
      {R"(<img alt="x" src="//cdn.example/b.png" />)", R"(<img alt="x" src="{{img:https://cdn.example/b.png}}" />)"},
      // data-src is no src: an image with a source of its own is read by it.
      {R"(<img data-src="c.png" src="d.png">)", R"(<img data-src="c.png" src="{{img:https://site.example/posts/d.png}}">)"},
      {R"(<IMG SRC="e.png">)", R"(<IMG SRC="{{img:https://site.example/posts/e.png}}">)"},
      {"<img src=e.png>", R"(<img src="{{img:https://site.example/posts/e.png}}">)"},
      {"<img src='data:image/png;base64,AAA'>", R"(<img src="data:image/png;base64,AAA">)"},
      {R"(<img src="http://i.example/q?a=1&amp;b=2">)", R"(<img src="{{img:http://i.example/q?a=1&amp;b=2}}">)"},
      {R"(x<img src="a.png"><img src="a.png">y)",
       R"(x<img src="{{img:https://site.example/posts/a.png}}"><img src="{{img:https://site.example/posts/a.png}}">y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.in;
  std::set<std::string> urls;
  for (const auto& r : rows()) {
    EXPECT_EQ(r.local_path, "");
    urls.insert(r.url);
  }
  // The entity-decoded address is what is recorded, once.
  EXPECT_EQ(urls, (std::set<std::string>{"https://site.example/posts/a.png", "https://cdn.example/b.png",
                                         "https://site.example/posts/d.png", "https://site.example/posts/e.png",
                                         "http://i.example/q?a=1&b=2"}));
  EXPECT_EQ(rows().size(), 5u);

  // A relative source under an article URL that does not parse stays as it was.
  EXPECT_EQ(rewrite("<img src='r.png'>", "not a url"), R"(<img src="r.png">)");
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(Images, UpgradeUsesTheRecordOfTheDecodedUrl) {
  const std::string html = rewrite(R"(<img src="http://i.example/q?a=1&amp;b=2"><img src="http://i.example/z.png">)");
  EXPECT_EQ(cv::replace_downloaded_placeholders(*state.db, 7, html), html);
  record("http://i.example/q?a=1&b=2", "7_q.png");
  sql([&](cv::sqlite::Database& db) { cv::update_article_html(db, 7, html + html); });
  auto up = cv::replace_downloaded_placeholders(*state.db, 7, html + html);
  const std::string one = R"(<img src="{{asset:7_q.png}}"><img src="{{img:http://i.example/z.png}}">)";
  EXPECT_EQ(up, one + one);
  EXPECT_EQ(sql([](cv::sqlite::Database& db) {
              return db.query_row("SELECT content_html FROM articles WHERE id = 7", [](auto& st) { return st.get_text(0); });
            }),
            one + one);
  // A recorded file goes straight to the asset form on a new rewrite.
  EXPECT_EQ(rewrite(R"(<img src="http://i.example/q?a=1&amp;b=2">)"), R"(<img src="{{asset:7_q.png}}">)");
  // An unterminated placeholder ends the scan.
  EXPECT_EQ(cv::replace_downloaded_placeholders(*state.db, 7, "{{img:http://i.example/z.png"),
            "{{img:http://i.example/z.png");
  // A stored name with a folder part is never used.
  record("http://i.example/z.png", "../../etc/passwd");
  EXPECT_EQ(rewrite(R"(<img src="http://i.example/z.png">)"), R"(<img src="{{img:http://i.example/z.png}}">)");
}

// Pages an earlier build stored with a lazy image's placeholder in data-src, beside the stand-in
// the browser showed, get it in src on their next opening, upgraded if the image is downloaded.
TEST_F(Images, UpgradePutsALazyImagesPlaceholderIntoSrc) {
  const std::string gif = "data:image/gif;base64,R0";
  const std::string html = R"(<img class="lazy" data-src="{{img:http://i.example/a.png}}" src=")" + gif +
                           R"(" alt="a"><IMG DATA-SRC="{{asset:7_b.png}}"><img src="{{img:http://i.example/c.png}}">)";
  rewrite(R"(<img src="http://i.example/a.png"><img src="http://i.example/c.png">)");
  const std::string moved = R"(<img class="lazy" data-src="{{img:http://i.example/a.png}}" src="{{img:http://i.example/a.png}}" alt="a">)"
                            R"(<IMG src="{{asset:7_b.png}}" DATA-SRC="{{asset:7_b.png}}"><img src="{{img:http://i.example/c.png}}">)";
  EXPECT_EQ(cv::replace_downloaded_placeholders(*state.db, 7, html), moved);
  record("http://i.example/a.png", "7_a.png");
  std::string upgraded = moved;
  cv::text::replace_all(upgraded, "{{img:http://i.example/a.png}}", "{{asset:7_a.png}}");
  EXPECT_EQ(cv::replace_downloaded_placeholders(*state.db, 7, html), upgraded);
  EXPECT_EQ(sql([](cv::sqlite::Database& db) {
              return db.query_row("SELECT content_html FROM articles WHERE id = 7", [](auto& st) { return st.get_text(0); });
            }),
            upgraded);
  // A page of this build is left as it is.
  EXPECT_EQ(cv::replace_downloaded_placeholders(*state.db, 7, moved), upgraded);
}

// The candidates the browser would show instead of a source go with an image on record, so its
// one downloaded file is what shows; images left as they came keep theirs, and so do attributes
// the browser does not read and the sources of other media.
TEST_F(Images, CandidatesGoWithAnImageOnRecord) {
  const std::string p = "https://site.example/posts/";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(<img src="a.png" srcset="a-2x.png 2x, a-3x.png 3x" sizes="(max-width: 600px) 100vw, 600px" alt="a">)",
       R"(<img src="{{img:)" + p + R"(a.png}}" alt="a">)"},
      {R"(<img SRCSET='b-2x.png 2x' src="b.png" data-srcset="b-lazy.png 2x" />)",
       R"(<img src="{{img:)" + p + R"(b.png}}" data-srcset="b-lazy.png 2x" />)"},
      {R"(<img alt=c srcset=c-2x.png src="c.png" sizes="50vw"/>)", R"(<img alt=c src="{{img:)" + p + R"(c.png}}" />)"},
      // Not taken over: a source of another kind.
      {R"(<img src="data:image/gif;base64,R0" srcset="d-2x.png 2x">)", R"(<img src="data:image/gif;base64,R0" srcset="d-2x.png 2x">)"},
      // A lazy image is read as the address its data- attribute holds: that image's placeholder
      // takes the place of the stand-in, and the candidates go.
      {R"(<img data-src="e.png" src="data:image/gif;base64,R0" srcset="e-2x.png 2x">)",
       R"(<img data-src="e.png" src="{{img:)" + p + R"(e.png}}">)"},
      {R"(<img src="f.png" src="f-other.png" srcset="f-2x.png 2x">)", R"(<img src="{{img:)" + p + R"(f.png}}" src="f-other.png">)"},
      {R"(<IMG SRC="k.png" SRCSET="k-2x.png 2x">)", R"(<IMG SRC="{{img:)" + p + R"(k.png}}">)"},
      {"<picture>\n  <source srcset=\"g.webp\" type=\"image/webp\">\n  <SOURCE media=\"(min-width: 900px)\" srcset='g-big.jpg'/>\n"
       "  <img src=\"g.jpg\" srcset=\"g-2x.jpg 2x\">\n</picture>",
       "<picture>\n  \n  \n  <img src=\"{{img:" + p + "g.jpg}}\">\n</picture>"},
      {R"(<picture><source srcset="h.webp"><img src="data:image/gif;base64,R0"></picture>)",
       R"(<picture><source srcset="h.webp"><img src="data:image/gif;base64,R0"></picture>)"},
      // Sources of a closed picture, of a video, or in a comment are no candidates of the image.
      {R"(<picture><source srcset="i.webp"><img src="data:,"></picture><video><source src="i.mp4"></video><img src="i.png">)",
       R"(<picture><source srcset="i.webp"><img src="data:,"></picture><video><source src="i.mp4"></video><img src="{{img:)" + p +
           R"(i.png}}">)"},
      {R"(<picture><video><source src="j.mp4"></video><!-- <source srcset="j.webp"> --><source srcset="j.webp"><img src="j.png"></picture>)",
       R"(<picture><video><source src="j.mp4"></video><!-- <source srcset="j.webp"> --><img src="{{img:)" + p + R"(j.png}}"></picture>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.in;
  // A downloaded image goes the same way, straight to its file.
  record(p + "a.png", "7_a.png");
  EXPECT_EQ(rewrite(R"(<picture><source srcset="a.webp"><img srcset="a-2x.png 2x" src="a.png"></picture>)"),
            R"(<picture><img src="{{asset:7_a.png}}"></picture>)");
}

// However a batch of records fails (a transaction a failed ROLLBACK left open, which the next
// shared commit rolls back; a full disk; a statement or a commit that rolls the batch back), the
// images whose tags were taken over are exactly the ones on record once the next shared commit
// is done, and an image that could not be recorded keeps what the browser would show instead.
TEST_F(Images, EveryImageTakenOverStaysOnRecordWhateverFailed) {
  using Db = cv::sqlite::Database;
  int refused_commits = 0;
  auto refuse_next_commit = [](void* left) { return *static_cast<int*>(left) > 0 ? (--*static_cast<int*>(left), 1) : 0; };
  struct Case {
    const char* what;
    std::function<void(Db&)> inject, mend;
    bool some_refused;
  } cases[] = {
      {"a transaction left open", [](Db& db) { db.exec_batch("BEGIN; INSERT INTO feeds (id, title, url) VALUES (90, 'x', 'http://x/')"); },
       [](Db&) {}, false},
      {"a full disk",
       [](Db& db) {
         auto pages = db.query_row("PRAGMA page_count", [](auto& st) { return st.get_int64(0); });
         db.exec_batch(fmt::format("PRAGMA max_page_count = {}", pages + 2));
       },
       [](Db& db) { db.exec_batch("PRAGMA max_page_count = 1073741823"); }, true},
      {"a statement that rolls the batch back",
       [](Db& db) {
         db.exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON article_assets WHEN NEW.url LIKE '%/refused/%' "
                       "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
       },
       [](Db& db) { db.exec_batch("DROP TRIGGER refuse"); }, true},
      {"a commit that fails",
       [&](Db& db) {
         refused_commits = 1;
         sqlite3_commit_hook(db.handle(), refuse_next_commit, &refused_commits);
       },
       [](Db& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); }, false},
  };
  std::int64_t article = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add_article({.id = ++article, .feed_id = 1, .url = "https://site.example/posts/" + std::to_string(article)});
    std::string html;
    for (int k = 0; k < 60; ++k)
      html += fmt::format(R"(<img src="/{}/{:0>300}.png" srcset="/big/{}.png 2x">)", k == 30 ? "refused" : "pictures", k, k);
    sql(c.inject);
    const std::string out = cv::process_article_images(state, article, html, "https://site.example/posts/1");
    sql(c.mend);
    cv::SharedCommits next(*state.db);  // as an import would commit its next batch
    next.run([&](Db& db) { db.execute("INSERT INTO feeds (id, title, url) VALUES (?1, 'next', ?2)", article + 100, fmt::format("http://next/{}", article)); });

    std::set<std::string> taken_over, kept;
    static const RE2 tag(R"re(<img src="\{\{img:([^}]*)\}\}"( srcset)?)re");
    re2::StringPiece rest(out);
    std::string url, srcset;
    while (RE2::FindAndConsume(&rest, tag, &url, &srcset)) (srcset.empty() ? taken_over : kept).insert(url);
    std::set<std::string> on_record;
    for (const auto& r : sql([&](Db& db) { return cv::read_article_image_rows(db, article); })) on_record.insert(r.url);
    EXPECT_EQ(taken_over.size() + kept.size(), 60u);
    std::vector<std::string> lost, extra;  // taken over without a record; on record, not taken over
    std::set_difference(taken_over.begin(), taken_over.end(), on_record.begin(), on_record.end(), std::back_inserter(lost));
    std::set_difference(on_record.begin(), on_record.end(), taken_over.begin(), taken_over.end(), std::back_inserter(extra));
    EXPECT_TRUE(lost.empty() && extra.empty()) << lost.size() << " taken over without a record, " << extra.size()
                                               << " on record but not taken over";
    EXPECT_EQ(!kept.empty(), c.some_refused) << kept.size() << " kept";
    EXPECT_FALSE(taken_over.empty());
    EXPECT_FALSE(sql([](Db& db) { return db.in_transaction(); }));
  }
}

struct ImageDownload : Images {
  cv::testing::LoopbackServer server;
  std::atomic<int> hits{0};
  const cv::ImageRetry fast{std::chrono::milliseconds(1), std::chrono::milliseconds(5000)};

  ImageDownload() {
    state.http_client = std::make_shared<cv::http::Client>();
    server.server.set_keep_alive_max_count(1);  // no idle connection keeps the server from stopping
    server.server.Get("/p.png", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("PNGDATA", "image/png");
    });
    server.server.Get("/page.webp", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("<html>", "text/html");
    });
    server.server.Get("/upper", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("x", "IMAGE/PNG");
    });
    server.server.Get("/huge.png", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content_provider(
          52428801, "image/png",
          [](size_t offset, size_t length, httplib::DataSink& sink) {
            static const std::string chunk(1 << 20, 'x');
            sink.write(chunk.data(), std::min(length, chunk.size()));
            (void)offset;
            return true;
          },
          [](bool) {});
    });
    server.server.Get("/missing.png", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 404;
    });
    server.server.Get("/busy.png", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 503;
    });
    server.start();
  }
  std::string recorded(const std::string& path) {
    const std::string url = server.url(path);
    rewrite("<img src=\"" + url + "\">");
    return url;
  }
};

TEST_F(ImageDownload, DownloadsRecordsAndAnswersFromCache) {
  const std::string url = recorded("/p.png");
  auto r = cv::download_article_image(state, 7, url, fast);
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.original_url, url);
  EXPECT_EQ(*r.local_filename, cv::article_image_file_name(7, url));
  std::ifstream f(state.images_dir / *r.local_filename);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "PNGDATA");
  EXPECT_EQ(rows()[0].local_path, *r.local_filename);
  for (const auto& e : fs::directory_iterator(state.images_dir))
    EXPECT_EQ(e.path().filename(), *r.local_filename);  // no temporary left behind

  auto again = cv::download_article_image(state, 7, url, fast);
  EXPECT_TRUE(again.success);
  EXPECT_EQ(hits.load(), 1);
  fs::remove(state.images_dir / *r.local_filename);
  EXPECT_TRUE(cv::download_article_image(state, 7, url, fast).success);
  EXPECT_EQ(hits.load(), 2);

  // Through the dispatcher: the reply's form and the id rules.
  auto j = ok("download_article_image", {{"articleId", "+7"}, {"imageUrl", url}});
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"original_url", url}, {"local_filename", *r.local_filename}, {"success", true},
                            {"error", nullptr}}).dump());
  EXPECT_EQ(err("download_article_image", {{"articleId", "7a"}, {"imageUrl", url}}),
            "Invalid article ID: invalid digit found in string");
  auto images = ok("get_article_images", {{"articleId", "7"}});
  EXPECT_EQ(images.dump(), json::array({json::array({url, *r.local_filename})}).dump());
  EXPECT_EQ(ok("get_article_images", {{"articleId", "8"}}).size(), 0u);
}

TEST_F(ImageDownload, AcceptanceAndRetryRules) {
  struct Case {
    const char* path;
    bool success;
    const char* error_start;
    int hits;
  } cases[] = {
      {"/page.webp", true, "", 1},
      {"/upper", false, "Not an image: IMAGE/PNG", 1},
      {"/huge.png", false, "Image too large (50.0MB > 50MB)", 1},
      {"/missing.png", false, "Failed to download (attempt 1/3): ", 1},
      {"/busy.png", false, "Failed to download (attempt 3/3): ", 3},
  };
  for (const auto& c : cases) {
    hits = 0;
    auto r = cv::download_article_image(state, 7, recorded(c.path), fast);
    EXPECT_EQ(r.success, c.success) << c.path;
    EXPECT_EQ(r.local_filename.has_value(), c.success) << c.path;
    EXPECT_TRUE(r.error.value_or("").starts_with(c.error_start)) << c.path << ": " << r.error.value_or("");
    EXPECT_EQ(hits.load(), c.hits) << c.path;
  }
  // An address that the article never recorded is not fetched at all.
  hits = 0;
  auto r = cv::download_article_image(state, 7, server.url("/p.png?other"), fast);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(hits.load(), 0);
  // Neither is one of another scheme, even when recorded by hand.
  sql([](cv::sqlite::Database& db) {
    db.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (7, 'file:///etc/passwd', '', 'image')");
  });
  r = cv::download_article_image(state, 7, "file:///etc/passwd", fast);
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.error->starts_with("Failed to download (attempt 3/3)")) << *r.error;
}

TEST_F(ImageDownload, TwoDownloadsOfOneImageAtOnceBothGetTheWholeFile) {
  std::string bytes;
  for (int i = 0; bytes.size() < (3u << 20); ++i) bytes += fmt::format("{:08x}", i);
  server.server.Get("/slow.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(bytes.size(), "image/png", [&](size_t offset, size_t length, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // both transfers overlap
      return sink.write(bytes.data() + offset, std::min<size_t>(length, 64 << 10));
    });
  });
  const std::string url = recorded("/slow.png");
  cv::ImageDownloadResult results[2];
  {
    std::thread other([&] { results[1] = cv::download_article_image(state, 7, url, fast); });
    results[0] = cv::download_article_image(state, 7, url, fast);
    other.join();
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(*r.local_filename, cv::article_image_file_name(7, url));
  }
  std::ifstream f(state.images_dir / *results[0].local_filename, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == bytes);
  for (const auto& e : fs::directory_iterator(state.images_dir))
    EXPECT_EQ(e.path().filename(), *results[0].local_filename);  // no temporary left behind
}

namespace {

// Serves at /feed.xml a feed of one article whose content is `html`, read at each request (so it
// may name the site's own address, known once the site runs).
void serve_article_feed(cv::testing::LoopbackServer& site, const std::string& html) {
  site.server.Get("/feed.xml", [&site, &html](const httplib::Request&, httplib::Response& res) {
    std::string escaped;
    for (char c : html) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    res.set_content("<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel>"
                    "<title>T</title><link>" + site.url("/") + "</link><item><title>Pictures</title><link>" +
                        site.url("/post") + "</link><guid>p1</guid><content:encoded>" + escaped +
                        "</content:encoded></item></channel></rss>",
                    "application/rss+xml");
  });
}

// Subscribes the program to the site's feed; answers the id of its one article.
std::string subscribe(const cv::testing::HeadlessProcess& app, cv::testing::LoopbackServer& site) {
  auto added = app.invoke("add_feed", json{{"input", {{"url", site.url("/feed.xml")}}}}.dump());
  if (!added || added->status != 200) throw std::runtime_error("add_feed: " + (added ? added->body : "no answer"));
  auto listed = app.invoke("get_articles", R"({"input":{}})");
  if (!listed) throw std::runtime_error("get_articles: no answer");
  auto articles = json::parse(listed->body);
  if (articles.size() != 1) throw std::runtime_error("get_articles: " + listed->body);
  const json id = articles[0]["id"];
  return id.is_string() ? id.get<std::string>() : std::to_string(id.get<std::int64_t>());
}

// Subscribes the program to the site's feed and opens its one article, which records the images;
// answers the article's id.
std::string open_the_article(const cv::testing::HeadlessProcess& app, cv::testing::LoopbackServer& site) {
  const std::string id_text = subscribe(app, site);
  auto opened = app.invoke("get_article", json{{"id", id_text}}.dump());
  if (!opened || opened->status != 200) throw std::runtime_error("get_article: " + (opened ? opened->body : "no answer"));
  return id_text;
}

json download_image(const cv::testing::HeadlessProcess& app, const std::string& article_id, const std::string& url) {
  auto r = app.invoke("download_article_image", json{{"articleId", article_id}, {"imageUrl", url}}.dump());
  return r ? json::parse(r->body) : json();
}

// The two ways an article's images reach the rewrite: in the feed's content, or with its page,
// which the program fetches when the feed carries only a summary.
struct ImagesArrive {
  const char* what;
  std::string feed_content;
};
std::vector<ImagesArrive> ways_images_arrive(const std::string& body) {
  return {{"images in the feed", body}, {"images in the fetched page", "A short summary."}};
}

// Turns the note export on, into a vault in the program's folders, exports the article and
// answers its note ("" when the export failed).
std::string exported_note(const cv::testing::HeadlessProcess& app, const std::string& article_id) {
  const fs::path vault = app.xdg.root / "vault";
  auto settings = cv::obsidian::ObsidianSettings::defaults();
  settings.enabled = true;
  settings.vault_path = vault.string();
  settings.filename_template = "{{slug}}";
  app.invoke("get_settings", "{}");  // as the page does first; it makes the settings table
  auto saved = app.invoke("update_obsidian_settings", json{{"settings", cv::obsidian::to_json(settings)}}.dump());
  EXPECT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  auto exported = app.invoke("export_article_to_obsidian", json{{"articleId", article_id}}.dump());
  EXPECT_TRUE(exported && exported->status == 200) << (exported ? exported->body : "no answer");
  std::ifstream f(vault / "RSS/Clippings/pictures.md");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An article's page, its content body.
std::string article_page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><article><h1>" + title + "</h1>" + body +
         "</article></body></html>";
}

}  // namespace

// The page starts every image of an article at once. Eight endless images through the real
// program each stop at the read cap with the same error as ever, are never held in memory whole,
// and leave nothing in the image folder; a good image lands under its name with its bytes, and a
// cut one leaves nothing either.
TEST(ImageDownloadProcess, EndlessImagesAtOnceStayOffTheHeapAndLeaveNothing) {
  constexpr int kEndless = 8;
  std::string good;
  for (int i = 0; good.size() < (2u << 20); ++i) good += fmt::format("{:08x}", i);
  cv::testing::LoopbackServer site;
  std::string html;  // written once the port is known
  serve_article_feed(site, html);
  site.server.Get(R"(/endless/\d+\.png)", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [](size_t, httplib::DataSink& sink) {
      static const std::string chunk(1 << 20, 'x');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  site.server.Get("/good.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(good, "image/png");
  });
  site.server.Get("/cut.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(4u << 20, "image/png", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= (1u << 20)) return false;  // the server goes away a quarter of the way in
      return sink.write(good.data(), 256 << 10);
    });
  });
  site.start();
  html = "<p>Pictures of the day, one after another.</p>";
  for (int i = 0; i < kEndless; ++i) html += fmt::format("<img src=\"{}\">", site.url(fmt::format("/endless/{}.png", i)));
  html += "<img src=\"" + site.url("/good.png") + "\"><img src=\"" + site.url("/cut.png") + "\">";

  cv::testing::HeadlessProcess app;
  const std::string id_text = open_the_article(app, site);
  auto download = [&](const std::string& url) { return download_image(app, id_text, url); };
  const fs::path images = app.xdg.data_dir() / "assets" / "images";

  const std::uint64_t peak_before = app.peak_resident_bytes();
  std::vector<json> answers(kEndless);
  std::atomic<int> running{kEndless};
  std::vector<std::thread> page;
  for (int i = 0; i < kEndless; ++i)
    page.emplace_back([&, i] {
      answers[i] = download(site.url(fmt::format("/endless/{}.png", i)));
      --running;
    });
  // While they run, what is on disk is only ever under a temporary name.
  bool saw_partial = false;
  while (running > 0) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(images, ec)) {
      const std::string name = e.path().filename().string();
      saw_partial = saw_partial || (name.starts_with(".") && name.ends_with(".part"));
      EXPECT_TRUE(name.starts_with(".")) << name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : page) t.join();
  const std::uint64_t peak_after = app.peak_resident_bytes();

  for (int i = 0; i < kEndless; ++i) {
    const std::string url = site.url(fmt::format("/endless/{}.png", i));
    EXPECT_EQ(answers[i].dump(),
              json({{"original_url", url},
                    {"local_filename", nullptr},
                    {"success", false},
                    {"error", "Failed to read: error decoding response body for url (" + url +
                                  "): response body exceeds the limit of 67108864 bytes"}})
                  .dump());
  }
  EXPECT_TRUE(saw_partial) << "the bodies were not written as they came";
  EXPECT_LT(peak_after - peak_before, 150u << 20) << "peak before " << (peak_before >> 20) << " MiB, after "
                                                  << (peak_after >> 20) << " MiB";

  const std::string good_url = site.url("/good.png");
  auto ok = download(good_url);
  ASSERT_EQ(ok["success"], true) << ok.dump();
  const std::string name = ok["local_filename"];
  EXPECT_EQ(name, cv::article_image_file_name(std::stoll(id_text), good_url));
  std::ifstream f(images / name, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == good);

  auto cut = download(site.url("/cut.png"));
  EXPECT_EQ(cut["success"], false);
  EXPECT_TRUE(cut["error"].get<std::string>().starts_with("Failed to read: error decoding response body for url ("))
      << cut.dump();

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(images)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{name});
}

// A cleanup, the start-up one shortly after start or the settings page's at any time, leaves the
// file of a download still transferring: the image lands whole. A partial file no download
// writes any more, left by a process that ended mid-transfer, goes once it is old.
TEST(ImageDownloadProcess, ACleanupDuringADownloadLeavesItsFile) {
  std::string bytes;
  for (int i = 0; bytes.size() < (1u << 20); ++i) bytes += fmt::format("{:08x}", i);
  constexpr std::size_t kFirst = 64 << 10;
  std::atomic<bool> release{false};
  cv::testing::LoopbackServer site;
  std::string html;
  serve_article_feed(site, html);
  site.server.Get("/slow.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(bytes.size(), "image/png", [&](size_t offset, size_t length, httplib::DataSink& sink) {
      // The first part arrives at once; the rest waits for the cleanup (or a minute at most).
      for (int i = 0; offset >= kFirst && !release && i < 12000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return sink.write(bytes.data() + offset, std::min(length, kFirst));
    });
  });
  site.start();
  const std::string url = site.url("/slow.png");
  html = "<p>A picture.</p><img src=\"" + url + "\">";

  cv::testing::HeadlessProcess app;
  const std::string id = open_the_article(app, site);
  const fs::path images = app.xdg.data_dir() / "assets" / "images";
  auto console_has = [&](const std::string& text) {
    for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (app.console().find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(console_has("Startup auto-cleanup completed")) << app.console();

  json answer;
  std::thread page([&] { answer = download_image(app, id, url); });
  std::optional<fs::path> partial;
  for (int i = 0; !partial && i < 3000; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(images, ec))
      if (cv::is_partial_image_name(e.path().filename().string())) partial = e.path();
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(images / ".1_gone.png.77.part") << "left by a process that ended";
  fs::last_write_time(images / ".1_gone.png.77.part", fs::file_time_type::clock::now() - std::chrono::hours(2));
  std::ofstream(images / "stray.jpg") << "no record names it";

  auto cleaned = app.invoke("run_cleanup", R"({"retentionDays":30})");
  release = true;
  page.join();
  ASSERT_TRUE(partial) << "the download never wrote its file";
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->body, R"({"articles_deleted":0,"assets_deleted":0,"orphaned_files_deleted":2})");
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const std::string name = answer["local_filename"];
  std::ifstream f(images / name, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == bytes);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(images)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{name});
}

// Through the program, whether the images came in the feed or with the fetched page: once they
// are downloaded, the stored HTML read back leads the reader to the downloaded files alone (no
// srcset, sizes or picture source left to prefer), an image the rewrite left as it came keeps its
// own, and the note export carries the same local copies.
TEST(ImageRewriteProcess, DownloadedImagesAreWhatTheStoredHtmlShows) {
  const std::string body =
      "<p>Three pictures of the harbour at dawn, taken from the old lighthouse above the town.</p>"
      "<p><img src=\"/img/plain.png\" alt=\"plain\"></p>"
      "<p><img src=\"/img/wide.png\" srcset=\"/img/wide-2x.png 2x, /img/wide-3x.png 3x\" "
      "sizes=\"(max-width: 600px) 100vw, 600px\" data-srcset=\"/img/lazy.png 2x\" alt=\"wide\"></p>"
      "<picture><source srcset=\"/img/boat.webp\" type=\"image/webp\">"
      "<source media=\"(min-width: 900px)\" srcset=\"/img/boat-big.jpg\"><img src=\"/img/boat.jpg\" alt=\"boat\"></picture>"
      "<p><img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\" srcset=\"/img/inline-2x.png 2x\" alt=\"inline\"></p>"
      "<p>The boats went out before the sun was up, as they have done for three hundred years.</p>";
  const std::string page = article_page("Harbour", body);
  for (const auto& c : ways_images_arrive(body)) {
    SCOPED_TRACE(c.what);
    cv::testing::LoopbackServer site;
    serve_article_feed(site, c.feed_content);
    site.server.Get("/post", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html; charset=utf-8");
    });
    std::atomic<int> image_requests{0};
    site.server.Get(R"(/img/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      ++image_requests;
      res.set_content("IMAGE " + req.path, "image/png");
    });
    site.start();
    cv::testing::HeadlessProcess app;
    const std::string id = open_the_article(app, site);

    auto rows = app.invoke("get_article_images", json{{"articleId", id}}.dump());
    ASSERT_TRUE(rows && rows->status == 200);
    std::map<std::string, std::string> files;  // image address -> downloaded file
    for (const auto& row : json::parse(rows->body)) {
      auto done = download_image(app, id, row[0]);
      ASSERT_EQ(done["success"], true) << done.dump();
      files[row[0]] = done["local_filename"];
    }
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(image_requests.load(), 3);

    auto opened = app.invoke("get_article", json{{"id", id}}.dump());
    ASSERT_TRUE(opened && opened->status == 200);
    const std::string html = json::parse(opened->body)["content_html"];
    for (const char* name : {"plain", "wide", "boat"}) {
      const std::string file = files[site.url(std::string("/img/") + name + (name == std::string("boat") ? ".jpg" : ".png"))];
      EXPECT_NE(html.find("<img src=\"{{asset:" + file + "}}\""), std::string::npos) << name << " in " << html;
    }
    for (const char* gone : {"wide-2x.png", "sizes=", "<source", "boat.webp", "boat-big.jpg"})
      EXPECT_EQ(html.find(gone), std::string::npos) << gone << " in " << html;
    EXPECT_NE(html.find("data-srcset=\"/img/lazy.png 2x\""), std::string::npos) << html;
    EXPECT_NE(html.find("srcset=\"/img/inline-2x.png 2x\""), std::string::npos) << html;

    const std::string note = exported_note(app, id);
    for (const auto& [url, file] : files)
      EXPECT_NE(note.find("/" + file + ">)"), std::string::npos) << file << " in " << note;
    EXPECT_EQ(note.find(site.url("/img/")), std::string::npos) << note;
    EXPECT_EQ(image_requests.load(), 3) << "the export took its images from the reader's files";
  }
}

// Lazy-loaded images, as news sites and blogs write them: the address stands in a data- attribute
// beside a stand-in source (none, empty, a data: picture, or a picture on the host where the
// class says lazy). Through the program each is read as its real image: its placeholder goes
// into `src`, the real address is what is recorded, downloaded and shown; every other byte of
// the tag stays, and an ordinary image is rewritten as ever.
TEST(ImageRewriteProcess, LazyImagesAreReadAsTheirRealSource) {
  const std::string gif = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
  struct Shape {
    std::string in;
    std::string real;  // the image it stands for, on the host
    std::string out;   // the stored tag, REAL standing for the placeholder of the real image
  } shapes[] = {
      {"<img class=\"lazy\" data-src=\"/img/a.png\" src=\"" + gif + "\" srcset=\"/img/a-1x.png 1x\" alt=\"a\">", "/img/a.png",
       "<img class=\"lazy\" data-src=\"/img/a.png\" src=\"REAL\" alt=\"a\">"},
      {"<IMG CLASS=\"Lazy\" DATA-SRC=\"/img/b.png\" SRC=\"" + gif + "\">", "/img/b.png",
       "<IMG CLASS=\"Lazy\" DATA-SRC=\"/img/b.png\" SRC=\"REAL\">"},
      {"<img data-src=/img/c.png src=" + gif + " alt=c>", "/img/c.png", "<img data-src=/img/c.png src=\"REAL\" alt=c>"},
      {"<img data-srcset=\"/img/d-300.png 300w, /img/d-800.png 800w\" src=\"" + gif + "\">", "/img/d-800.png",
       "<img data-srcset=\"/img/d-300.png 300w, /img/d-800.png 800w\" src=\"REAL\">"},
      {"<img src=\"\" data-lazy-src=\"/img/e.png\">", "/img/e.png", "<img src=\"REAL\" data-lazy-src=\"/img/e.png\">"},
      {"<img data-original=\"/img/f.png\" alt=\"f\">", "/img/f.png", "<img src=\"REAL\" data-original=\"/img/f.png\" alt=\"f\">"},
      {"<img class=\"lazyload\" src=\"/img/blank.png\" data-src=\"/img/g.png\">", "/img/g.png",
       "<img class=\"lazyload\" src=\"REAL\" data-src=\"/img/g.png\">"},
      {"<picture><source data-srcset=\"/img/h.webp\" type=\"image/webp\"><img class=\"lazy\" src=\"" + gif +
           "\" data-src=\"/img/h.jpg\"></picture>",
       "/img/h.jpg", "<picture><img class=\"lazy\" src=\"REAL\" data-src=\"/img/h.jpg\"></picture>"},
      {"<img src=\"/img/plain.png\" alt=\"plain\" data-caption=\"x\">", "/img/plain.png",
       "<img src=\"REAL\" alt=\"plain\" data-caption=\"x\">"},
  };
  std::string body = "<p>Pictures from the hills above the town, as the site loads them lazily.</p>";
  for (const auto& s : shapes) body += "<p>" + s.in + "</p>";
  body += "<p>The light changed twice before noon, and the valley went from grey to gold.</p>";

  const std::string page = article_page("Hills", body);
  for (const auto& c : ways_images_arrive(body)) {
    SCOPED_TRACE(c.what);
    // The fetched page's tags come out of the cleaning written anew, the placeholder in src.
    const bool as_written = c.feed_content == body;
    cv::testing::LoopbackServer site;
    serve_article_feed(site, c.feed_content);
    site.server.Get("/post", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html; charset=utf-8");
    });
    std::mutex m;
    std::vector<std::string> requested;
    site.server.Get(R"(/img/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      requested.push_back(req.path);
      res.set_content("IMAGE " + req.path, "image/png");
    });
    site.start();
    cv::testing::HeadlessProcess app;
    const std::string id = open_the_article(app, site);
    auto stored = [&] {
      auto opened = app.invoke("get_article", json{{"id", id}}.dump());
      EXPECT_TRUE(opened && opened->status == 200);
      return opened ? json::parse(opened->body)["content_html"].get<std::string>() : std::string();
    };

    // Recorded: the real images, and nothing else.
    auto rows = app.invoke("get_article_images", json{{"articleId", id}}.dump());
    ASSERT_TRUE(rows && rows->status == 200);
    std::set<std::string> recorded, real;
    for (const auto& row : json::parse(rows->body)) recorded.insert(row[0].get<std::string>());
    for (const auto& s : shapes) real.insert(site.url(s.real));
    EXPECT_EQ(recorded, real);
    std::string html = stored();
    for (const auto& s : shapes) {
      std::string want = as_written ? s.out : "src=\"REAL\"";
      want.replace(want.find("REAL"), 4, "{{img:" + site.url(s.real) + "}}");
      EXPECT_NE(html.find(want), std::string::npos) << s.in << "\nin " << html;
    }

    // Downloaded, the stored tags lead to the files.
    std::map<std::string, std::string> files;
    for (const auto& url : recorded) {
      auto done = download_image(app, id, url);
      ASSERT_EQ(done["success"], true) << done.dump();
      files[url] = done["local_filename"];
    }
    html = stored();
    for (const auto& s : shapes) {
      std::string want = as_written ? s.out : "src=\"REAL\"";
      want.replace(want.find("REAL"), 4, "{{asset:" + files[site.url(s.real)] + "}}");
      EXPECT_NE(html.find(want), std::string::npos) << s.in << "\nin " << html;
    }

    // The note shows the same files, copied into the vault.
    const std::string note = exported_note(app, id);
    const fs::path vault = app.xdg.root / "vault";
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(vault / "RSS/Clippings/assets/pictures")) {
      ++copies;
      EXPECT_NE(note.find("/" + e.path().filename().string() + ">)"), std::string::npos) << e.path() << " in " << note;
    }
    EXPECT_EQ(copies, std::size(shapes));
    EXPECT_EQ(note.find(site.url("/img/")), std::string::npos) << note;
    EXPECT_EQ(note.find("{{"), std::string::npos) << note;
    std::lock_guard lock(m);
    std::sort(requested.begin(), requested.end());
    std::vector<std::string> want_requested;
    for (const auto& s : shapes) want_requested.push_back(s.real);
    std::sort(want_requested.begin(), want_requested.end());
    EXPECT_EQ(requested, want_requested) << "only the real images were fetched, each once";
  }
}

namespace {

// The database file's change counter, which each write transaction adds one to (the program
// keeps SQLite's rollback journal).
std::uint32_t write_transactions(const cv::testing::HeadlessProcess& app) {
  std::ifstream f(app.xdg.data_dir() / "sqlite.db", std::ios::binary);
  unsigned char header[28] = {};
  f.read(reinterpret_cast<char*>(header), sizeof header);
  return std::uint32_t{header[24]} << 24 | std::uint32_t{header[25]} << 16 | std::uint32_t{header[26]} << 8 |
         std::uint32_t{header[27]};
}

}  // namespace

// An article of a thousand images held the database for 7 s and more while its images were put
// on record, one commit each, and the feed list and the article list waited all that time. The
// records go in a few short transactions now: the lists answer at once while the article opens,
// whether its images came in the feed or with its fetched page, and every image is on record.
TEST(ImageRewriteProcess, ListsAnswerWhileAnArticleOfAThousandImagesOpens) {
  constexpr int kImages = 1000;
  std::string body = "<p>Pictures of the day, one after another, each with a line about it.</p>";
  for (int i = 0; i < kImages; ++i) body += fmt::format("<p>Picture {0} of the day: <img src=\"/pictures/{0}.png\"></p>", i);
  const std::string page = article_page("Pictures", body);
  for (const auto& c : ways_images_arrive(body)) {
    cv::testing::LoopbackServer site;
    serve_article_feed(site, c.feed_content);
    site.server.Get("/post", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html; charset=utf-8");
    });
    site.start();
    cv::testing::HeadlessProcess app;
    const std::string id = subscribe(app, site);

    json opened;
    std::atomic<bool> open{true};
    const std::uint32_t commits_before = write_transactions(app);
    std::thread reader([&] {
      auto r = app.invoke("get_article", json{{"id", id}}.dump());
      opened = r && r->status == 200 ? json::parse(r->body) : json(r ? r->body : "no answer");
      open = false;
    });
    std::chrono::milliseconds slowest{0};
    int asked = 0;
    do {
      for (const auto& [command, args] : {std::pair{"get_feeds", "{}"}, std::pair{"get_articles", R"({"input":{}})"}}) {
        const auto start = std::chrono::steady_clock::now();
        auto r = app.invoke(command, args);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start));
        ++asked;
        EXPECT_TRUE(r && r->status == 200) << c.what << ": " << command;
      }
    } while (open);
    reader.join();
    const std::uint32_t commits = write_transactions(app) - commits_before;
    std::printf("  %s: %d list calls while the article opened, the slowest answered in %lld ms; %u commits\n", c.what,
                asked, static_cast<long long>(slowest.count()), commits);
    std::fflush(stdout);
    // What held the lists was a commit for each record: the records of a thousand images go in
    // a few, however long a busy machine takes over each.
    EXPECT_LT(commits, static_cast<std::uint32_t>(kImages / 20)) << c.what;

    ASSERT_TRUE(opened.is_object()) << c.what << ": " << opened.dump().substr(0, 300);
    const std::string html = opened["content_html"];
    int placeholders = 0;
    for (std::size_t at = html.find("{{img:"); at != std::string::npos; at = html.find("{{img:", at + 1)) ++placeholders;
    EXPECT_EQ(placeholders, kImages) << c.what;
    EXPECT_NE(html.find("<img src=\"{{img:" + site.url("/pictures/999.png") + "}}\">"), std::string::npos) << c.what;
    auto rows = app.invoke("get_article_images", json{{"articleId", id}}.dump());
    ASSERT_TRUE(rows && rows->status == 200) << c.what;
    EXPECT_EQ(json::parse(rows->body).size(), static_cast<std::size_t>(kImages)) << c.what;
  }
}

namespace {

// A page of one image shown `times` times, in the placeholder form of an image not shown yet.
std::string page_of_one_image(const std::string& url, int times) {
  std::string html = "<p>One picture, many times.</p>";
  for (int i = 0; i < times; ++i) html += "<img src=\"{{img:" + url + "}}\" alt=\"a\">";
  return html + "<p>The end.</p>";
}

}  // namespace

// A page of one image repeated twenty thousand times (about 1 MB) is upgraded in one pass once the image is
// downloaded: every placeholder takes the asset form, in the answer and in the stored page. Only
// a time shows a pass per image, so the re-opening is compared with the program's own reference:
// the same page re-opened while its image is not downloaded yet, which makes the same lookups
// and rewrites nothing. A pass over the page per image took hundreds of times that reference;
// one pass takes about as long. A small article is opened first, so that neither of the two
// measured pays for the program's first opening.
TEST(PlaceholderUpgradeProcess, APageOfOneImageRepeatedIsUpgradedInOnePass) {
  cv::testing::HeadlessProcess app;
  const std::string url = "http://images.example/pic.png";
  const std::string html = page_of_one_image(url, 20000);
  {
    auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
    db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 'Feed', 'http://f/')");
    for (int id : {1, 2})
      db.execute("INSERT INTO articles (id, feed_id, title, url, content_html, content_source) "
                 "VALUES (?1, 1, 'Pictures', 'http://a/', ?2, 'fetched')",
                 id, html);
    db.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (1, ?1, '1_pic.png', 'image')",
               url);
    db.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (2, ?1, '', 'image')", url);
    db.execute("INSERT INTO articles (id, feed_id, title, url, content_html, content_source) "
               "VALUES (3, 1, 'Small', 'http://a/', ?1, 'fetched')",
               page_of_one_image(url, 1));
  }
  auto open = [&](const char* id, double* cpu) {
    const double before = cv::testing::cpu_seconds(app.pid());
    auto r = app.invoke("get_article", json{{"id", id}}.dump());
    *cpu = cv::testing::cpu_seconds(app.pid()) - before;
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body.substr(0, 200) : "no answer");
    return r && r->status == 200 ? json::parse(r->body)["content_html"].get<std::string>() : std::string();
  };
  double first = 0, reference = 0, upgrade = 0;
  open("3", &first);
  EXPECT_TRUE(open("2", &reference) == html);
  const std::string upgraded = open("1", &upgrade);

  std::string want = "<p>One picture, many times.</p>";
  for (int i = 0; i < 20000; ++i) want += "<img src=\"{{asset:1_pic.png}}\" alt=\"a\">";
  want += "<p>The end.</p>";
  EXPECT_TRUE(upgraded == want) << upgraded.substr(0, 300);
  auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
  EXPECT_TRUE(db.query_row("SELECT content_html FROM articles WHERE id = 1", [](auto& st) { return st.get_text(0); }) ==
              want);
  std::printf("re-opened: %.2f s of CPU, its reference %.2f s\n", upgrade, reference);
  // Ten times the reference and a few clock ticks, against a cost that grew with the images.
  EXPECT_LT(upgrade, 10 * reference + 0.1);
}

// An article's image rows are found by the article and the address together: with the
// article's index alone each of a gallery's lookups walked all of its rows. The plan is the
// program's own, on the database it made; the gallery then opens with each of its images
// recorded once.
TEST(PlaceholderUpgradeProcess, ImageRowsAreFoundWithoutAScan) {
  cv::testing::HeadlessProcess app;
  std::string html;
  for (int i = 0; i < 3000; ++i) html += "<img src=\"http://images.example/g/" + std::to_string(i % 2000) + ".png\">";
  {
    auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
    db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 'Feed', 'http://f/')");
    db.execute("INSERT INTO articles (id, feed_id, title, url, content_html, content_source) "
               "VALUES (1, 1, 'Gallery', 'http://a/', ?1, 'fetched')",
               html);
    std::string plan;
    auto st = db.prepare("EXPLAIN QUERY PLAN SELECT local_path FROM article_assets WHERE article_id = ?1 AND url = ?2");
    while (st.step()) plan += st.get_text(3) + "\n";
    EXPECT_NE(plan.find("(article_id=? AND url=?)"), std::string::npos) << plan;
  }
  auto r = app.invoke("get_article", json{{"id", "1"}}.dump());
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body.substr(0, 200) : "no answer");
  const std::string opened = json::parse(r->body)["content_html"].get<std::string>();
  EXPECT_TRUE(opened.starts_with("<img src=\"{{img:http://images.example/g/0.png}}\">")) << opened.substr(0, 200);
  auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
  EXPECT_EQ(db.query_row("SELECT COUNT(*), COUNT(DISTINCT url) FROM article_assets WHERE article_id = 1",
                         [](auto& st) { return std::to_string(st.get_int64(0)) + " " + std::to_string(st.get_int64(1)); }),
            "2000 2000");
}

// Re-opening an article whose images were downloaded meanwhile, and the lookups of an article's
// image rows, through the real program.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/sqlite.hpp"
#include "support/headless_process.hpp"
#include "support/process_cpu.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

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

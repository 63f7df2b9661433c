#include "articles/article_page.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/headless_process.hpp"
#include "support/long_pages.hpp"
#include "support/loopback_server.hpp"
#include "support/node_heavy_pages.hpp"
#include "support/scripted_server.hpp"
#include "support/wait_until.hpp"

using cv::article::fetch_full_content;
using cv::article::is_truncated;

namespace {

std::string fetch_error(const std::string& url, const cv::http::Client& client, cv::rt::Runtime& rt) {
  try {
    fetch_full_content(url, client, rt);
  } catch (const cv::Error& e) {
    return e.what();
  }
  return "(no error)";
}

const std::string kArticle =
    "<html><body><div class=nav><a href=/x>home</a></div><div id=story><p>"
    "Caf\xE9 cr\xE8me, served hot. It is the best thing on the menu and everyone says so.</p>"
    "<p><img src=pic.png>More text follows here, with commas, and stops.</p></div></body></html>";

}  // namespace

TEST(ArticlePage, DownloadsDecodesAndExtracts) {
  cv::testing::LoopbackServer s;
  std::string agent;
  s.server.Get("/a/page.html", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content(kArticle, "text/html; charset=windows-1252");
  });
  s.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<div><p>" + std::string(600, 'x') + ", not found.</p></div>", "text/html");
  });
  s.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(cv::article::kMaxPageBytes + 1, 'a'), "text/html");
  });
  s.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  s.start();
  cv::http::Client client;
  cv::rt::Runtime rt{2, 1};

  std::string html = fetch_full_content(s.url("/a/page.html"), client, rt);
  EXPECT_EQ(agent, "Corvella/0.26.4");
  EXPECT_NE(html.find("Caf\xC3\xA9 cr\xC3\xA8me"), std::string::npos) << html;
  EXPECT_NE(html.find("src=\"" + s.url("/a/pic.png") + "\""), std::string::npos) << html;
  EXPECT_EQ(html.find("home"), std::string::npos);

  EXPECT_EQ(fetch_error(s.url("/missing"), client, rt), "Failed to fetch page: HTTP 404");
  EXPECT_EQ(fetch_error(s.url("/huge"), client, rt).rfind("Failed to read response: ", 0), 0u);
  EXPECT_EQ(fetch_error("file:///etc/passwd", client, rt).rfind("Failed to fetch: ", 0), 0u);
  EXPECT_EQ(fetch_error(s.url("/to-file"), client, rt).rfind("Failed to fetch: ", 0), 0u);
  EXPECT_EQ(fetch_error("not a url", client, rt), "Invalid URL: relative URL without a base");
}

// Each way a download gives no content, and what it says of the page: never had, and so worth
// another try, or had without an article, and so never downloaded again.
TEST(ArticlePage, FailuresTellAPageNeverReachedFromOneWithoutAnArticle) {
  using cv::article::PageMiss;
  using cv::testing::ScriptedServer;
  ScriptedServer site;
  ScriptedServer down(ScriptedServer::Start::Down);
  const std::string article = "<div><p>" + std::string(600, 'x') + ", an article.</p></div>";
  auto answer = [&](const std::string& status, const std::string& extra = {}) {
    return ScriptedServer::Reply{"HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\n" + extra +
                                 "Content-Length: " + std::to_string(article.size()) + "\r\nConnection: close\r\n\r\n" +
                                 article};
  };
  const char* kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n";
  site.on("/503", answer("503 Service Unavailable", "Retry-After: 60\r\n"));
  site.on("/500", answer("500 Internal Server Error"));
  site.on("/429", answer("429 Too Many Requests"));
  site.on("/408", answer("408 Request Timeout"));
  site.on("/404", answer("404 Not Found"));
  site.on("/410", answer("410 Gone"));
  site.on("/403", answer("403 Forbidden"));
  site.on("/moved", {"HTTP/1.1 301 Moved Permanently\r\nLocation: /404\r\nContent-Length: 0\r\n\r\n"});
  site.on("/to-file", {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"});
  site.on("/compress", {"HTTP/1.1 200 OK\r\nContent-Encoding: compress\r\nContent-Length: 4\r\n\r\nabcd"});
  site.on("/huge", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cv::article::kMaxPageBytes + 1) +
                    "\r\n\r\n"});
  site.on("/cut", {std::string(kHead) + "<p>the first bytes"});
  site.on("/silent", {"", true});
  site.on("/stalls", {std::string(kHead) + "<p>the first bytes", true});
  const std::string at = "http://127.0.0.1:" + std::to_string(site.port());
  struct Case {
    std::string url;
    std::string text;  // the start of the error text
    PageMiss miss;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(down.port()) + "/a", "Failed to fetch: ", PageMiss::Unreached},
      {"http://no-such-host.invalid/a", "Failed to fetch: ", PageMiss::Unreached},
      {at + "/503", "Failed to fetch page: HTTP 503", PageMiss::Unreached},
      {at + "/500", "Failed to fetch page: HTTP 500", PageMiss::Unreached},
      {at + "/429", "Failed to fetch page: HTTP 429", PageMiss::Unreached},
      {at + "/408", "Failed to fetch page: HTTP 408", PageMiss::Unreached},
      {at + "/cut", "Failed to read response: ", PageMiss::Unreached},
      {at + "/silent", "Failed to fetch: ", PageMiss::Unreached},
      {at + "/stalls", "Failed to read response: ", PageMiss::Unreached},
      {at + "/404", "Failed to fetch page: HTTP 404", PageMiss::Unusable},
      {at + "/410", "Failed to fetch page: HTTP 410", PageMiss::Unusable},
      {at + "/403", "Failed to fetch page: HTTP 403", PageMiss::Unusable},
      {at + "/moved", "Failed to fetch page: HTTP 404", PageMiss::Unusable},
      {at + "/to-file", "Failed to fetch: ", PageMiss::Unusable},
      {at + "/compress", "Failed to read response: ", PageMiss::Unusable},
      {at + "/huge", "Failed to read response: ", PageMiss::Unusable},
      {"ftp://127.0.0.1/a", "Failed to fetch: ", PageMiss::Unusable},
      {"not a url", "Invalid URL: ", PageMiss::Unusable},
  };
  // The time-outs are the client's own; short here, as nothing of the silent hosts will come.
  cv::http::Client client(cv::http::ClientOptions{.timeout = std::chrono::milliseconds(300)});
  cv::rt::Runtime rt{2, 1};
  for (const auto& c : cases) {
    try {
      fetch_full_content(c.url, client, rt);
      ADD_FAILURE() << c.url << " gave content";
    } catch (const cv::article::PageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << c.url << ": " << e.what();
      EXPECT_EQ(e.miss(), c.miss) << c.url << ": " << e.what();
    }
  }
  // The extractor's refusal of a page is a page without an article.
  std::string nested;
  for (int k = 0; k < 3000; ++k) nested += "<div>";
  site.on("/nested", {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(nested.size()) + "\r\n\r\n" + nested});
  try {
    fetch_full_content(at + "/nested", client, rt);
    ADD_FAILURE() << "a page nested 3,000 deep gave content";
  } catch (const cv::article::PageError& e) {
    EXPECT_EQ(e.miss(), PageMiss::Unusable) << e.what();
  }
}

TEST(ArticlePage, TruncationMarkersInTheLastFiveHundredCharacters) {
  std::string pad(600, 'x');
  struct {
    std::string text;
    bool truncated;
  } cases[] = {
      {"", false},
      {"<p>Story</p><a href=x>Read More</a>", true},
      {"...CONTINUE READING", true},
      {"read more" + pad, false},
      {"read more" + std::string(491, 'x'), true},
      {"read more" + std::string(492, 'x'), false},
      // 500 characters that are 3 bytes each still form the window.
      {"\xE9\x98\x85\xE8\xAF\xBB\xE5\x85\xA8\xE6\x96\x87" + [] {
         std::string s;
         for (int i = 0; i < 496; ++i) s += "\xE4\xB8\x80";
         return s;
       }(), true},
      // Stray continuation bytes are no characters: they widen the window in bytes only.
      {"read more" + std::string(491, 'x') + std::string(1000, '\x80'), true},
      {"read more" + std::string(490, 'x') + "\xC3\xA9\x80\x80", true},
      {"read more" + std::string(491, 'x') + "\x80\xC3", false},
      {"click to read more of nothing", true},
      {"nothing to see", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_truncated(c.text), c.truncated) << c.text.substr(0, 40);
}

namespace {

using nlohmann::json;

// A site whose feed carries one summary-only item per page, each linking to its page.
struct PageSite {
  cv::testing::LoopbackServer server;
  std::vector<std::string> pages;
  std::atomic<std::size_t> pages_sent{0};  // pages whose last byte was written

  explicit PageSite(std::vector<std::string> served) : pages(std::move(served)) {
    server.server.Get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
      std::string items;
      for (std::size_t k = 0; k < pages.size(); ++k)
        items += "<item><title>Story " + std::to_string(k) + "</title><link>" + server.url("/page/" + std::to_string(k)) +
                 "</link><guid>s" + std::to_string(k) + "</guid><description>A short summary.</description></item>";
      res.set_content("<rss version=\"2.0\"><channel><title>T</title><link>" + server.url("/") + "</link>" + items +
                          "</channel></rss>",
                      "application/rss+xml");
    });
    server.server.Get(R"(/page/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string& page = pages.at(std::stoul(req.matches[1].str()));
      res.set_content_provider(
          page.size(), "text/html; charset=utf-8",
          [&page](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(page.data() + offset, std::min(length, page.size() - offset));
          },
          [this](bool) { ++pages_sent; });
    });
    server.start();
  }
};

// Subscribes a fresh program to the site and opens every article at once: the articles as
// listed before, the answers in the same order, and how far the program's peak memory grew.
struct Opened {
  json listed;
  std::vector<json> answers;
  std::uint64_t peak_growth = 0;
};
Opened open_all_at_once(PageSite& site) {
  cv::testing::HeadlessProcess app;
  auto added = app.invoke("add_feed", json{{"input", {{"url", site.server.url("/feed.xml")}}}}.dump());
  EXPECT_TRUE(added && added->status == 200) << (added ? added->body : "no answer");
  auto listed = app.invoke("get_articles", R"({"input":{}})");
  if (!listed) return {};
  Opened o{json::parse(listed->body), {}, 0};
  EXPECT_EQ(o.listed.size(), site.pages.size()) << listed->body;
  const std::uint64_t before = app.peak_resident_bytes();
  o.answers.resize(o.listed.size());
  std::vector<std::thread> page;
  for (std::size_t k = 0; k < o.listed.size(); ++k)
    page.emplace_back([&, k] {
      const json& id = o.listed[k]["id"];
      std::string id_text = id.is_string() ? id.get<std::string>() : std::to_string(id.get<std::int64_t>());
      auto r = app.invoke("get_article", json{{"id", id_text}}.dump());
      o.answers[k] = r && r->status == 200 ? json::parse(r->body) : json(r ? r->body : "no answer");
    });
  for (auto& t : page) t.join();
  const std::uint64_t after = app.peak_resident_bytes();
  o.peak_growth = after - before;
  std::printf("%zu pages opened at once: peak %llu MiB, from %llu MiB\n", o.listed.size(),
              static_cast<unsigned long long>(after >> 20), static_cast<unsigned long long>(before >> 20));
  return o;
}

}  // namespace

// Three articles of millions of tiny nodes, opened at once, took 5.6 GB or more. Each page's
// parse now ends once it holds what a parse may, and the article is answered and kept as it was,
// marked failed (as any page that gives nothing usable).
TEST(PageDownloadProcess, PagesOfMillionsOfNodesOpenedAtOnceFailInLittleMemory) {
  std::vector<std::string> pages;
  for (auto& p : cv::testing::node_heavy_pages())
    if (pages.size() < 3) pages.push_back(std::move(p.html));
  PageSite site(std::move(pages));
  Opened opened = open_all_at_once(site);
  ASSERT_EQ(opened.answers.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const json& a = opened.answers[k];
    ASSERT_TRUE(a.is_object()) << a.dump().substr(0, 300);
    EXPECT_EQ(a["content_source"], "failed");
    EXPECT_EQ(a["content_html"], opened.listed[k]["content_html"]);
  }
  // Most of it is the downloads themselves.
  if (!cv::testing::kSanitized) {
    EXPECT_LT(opened.peak_growth, 1u << 30);
  }
}

// Three small pages that make the parser copy formatting elements millions of times, or nest
// deeply, where the bytes hide it, took 11.7 GB opened at once: each parse ends at its budget.
TEST(PageDownloadProcess, HostilePagesOpenedAtOnceStayWithinTheRoom) {
  std::string nested = cv::testing::kScriptEscapes;
  for (int k = 0; k < 200'000; ++k) nested += "<div>";
  PageSite site({cv::testing::article_page(cv::testing::hidden_behind_script_escapes()),
                 cv::testing::article_page(cv::testing::hidden_in_cdata()), cv::testing::article_page(nested)});
  Opened opened = open_all_at_once(site);
  ASSERT_EQ(opened.answers.size(), 3u);
  for (const json& a : opened.answers) ASSERT_TRUE(a.is_object()) << a.dump().substr(0, 300);
  if (!cv::testing::kSanitized) {
    EXPECT_LT(opened.peak_growth, 1200u << 20);
  }
}

// A page of 1.45 million empty blocks takes about half of what the program lets its parses hold
// together; three of them opened at once, which took all of it and more, take turns.
TEST(PageDownloadProcess, LargePagesOpenedAtOnceTakeTurns) {
  if (cv::testing::kSanitized) GTEST_SKIP() << "the sizes measured mean nothing under the sanitizers";
  PageSite site(std::vector<std::string>(3, cv::testing::page_near_the_node_limit()));
  Opened opened = open_all_at_once(site);
  ASSERT_EQ(opened.answers.size(), 3u);
  for (const json& a : opened.answers) {
    ASSERT_TRUE(a.is_object()) << a.dump().substr(0, 300);
    EXPECT_EQ(a["content_source"], "fetched");
    EXPECT_NE(a["content_html"].get<std::string>().find(cv::testing::kCrowdedArticleText), std::string::npos);
  }
  EXPECT_LT(opened.peak_growth, 1200u << 20);
}

// A page near the node limit takes long to extract, and it kept the share of the room its parse
// took (about all of it) until its extraction ended: an ordinary article of 1 MB opened meanwhile
// waited for the whole extraction. Once its parse ends a page keeps only what its tree holds, and
// the ordinary article opens beside it.
TEST(PageDownloadProcess, AnOrdinaryArticleOpensBesideASlowExtraction) {
  // The slow page's article is short, so it answers right after its extraction ends; the
  // ordinary page is mostly script, as many are, so it opens in a small part of what the slow
  // extraction takes after its parse. Held behind the slow page's share it answered last.
  const std::string slow = cv::testing::page_near_the_node_limit();
  std::string script = "<script>";
  while (script.size() < 700'000) script += "var a = b < c && d > e; ";
  const std::string ordinary = "<!DOCTYPE html><html><head><title>Long</title>" + script +
                               "</script></head><body><article><h1>Long</h1>" +
                               cv::testing::long_page_article(1100) + "</article></body></html>";
  PageSite site({slow, ordinary});
  cv::testing::HeadlessProcess app;
  auto added = app.invoke("add_feed", json{{"input", {{"url", site.server.url("/feed.xml")}}}}.dump());
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no answer");
  auto listed = app.invoke("get_articles", R"({"input":{}})");
  ASSERT_TRUE(listed && listed->status == 200);
  std::string ids[2];
  for (const json& a : json::parse(listed->body)) {
    const std::string url = a["url"];
    const json& id = a["id"];
    ids[url.ends_with("/page/0") ? 0 : 1] = id.is_string() ? id.get<std::string>() : std::to_string(id.get<std::int64_t>());
  }
  ASSERT_FALSE(ids[0].empty() || ids[1].empty()) << listed->body;

  // What is asked of the test is an order, not a time: the ordinary article answers while the
  // slow one is still being read. Held behind the slow one's share, it answered only after it.
  std::atomic<bool> slow_answered{false};
  std::thread slow_reader([&] {
    auto slow_client = app.client();
    slow_client.set_read_timeout(std::chrono::minutes(10));
    slow_client.Post("/invoke/get_article", json{{"id", ids[0]}}.dump(), "application/json");
    slow_answered = true;
  });
  EXPECT_TRUE(cv::testing::wait_until([&] { return site.pages_sent.load() >= 1; }, std::chrono::seconds(60)))
      << "the slow page was never sent";
  // Its parse under way, holding the room it takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto client = app.client();
  client.set_read_timeout(std::chrono::minutes(10));
  auto opened = client.Post("/invoke/get_article", json{{"id", ids[1]}}.dump(), "application/json");
  const bool slow_still_reading = !slow_answered.load();
  app.stop();  // the slow extraction need not end
  slow_reader.join();
  EXPECT_TRUE(slow_still_reading) << "the ordinary article waited for the slow one";
  ASSERT_TRUE(opened && opened->status == 200);
  const json a = json::parse(opened->body);
  EXPECT_EQ(a["content_source"], "fetched");
  EXPECT_NE(a["content_html"].get<std::string>().find("Paragraph 1099 cites"), std::string::npos);
}

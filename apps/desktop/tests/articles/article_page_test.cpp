#include "articles/article_page.hpp"

#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/loopback_server.hpp"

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
      {"click to read more of nothing", true},
      {"nothing to see", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_truncated(c.text), c.truncated) << c.text.substr(0, 40);
}

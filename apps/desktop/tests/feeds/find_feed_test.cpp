/*
 * Checks how a typed address becomes a feed subscription, from pure functions up to whole add_feed
 * calls. The first tests feed tables of cases to the functions that read a page's head, tell a
 * page from other content, spell out the addresses to try, and decide whether an error permits a
 * second try. The FeedFixture tests then run add_feed against loopback servers and compare the
 * stored feed or the exact error text. Request counts matter there as much as results, since they
 * show which addresses were probed, guessed or left alone.
 */
#include "feeds/find_feed.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feeds/feed_links.hpp"
#include "feeds/web_address.hpp"
#include "support/feed_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/refusing_port.hpp"
#include "support/stalled_server.hpp"

using cv::testing::FeedFixture;

namespace {

// The first argument lands inside the head and the second inside the body, so a case chooses where
// its link sits. The title is closed before the head argument, which keeps the link from being
// read as title text.
std::string page(const std::string& head, const std::string& body = "<p>Hello</p>") {
  return "<!doctype html><html><head><title>A blog</title>" + head + "</head><body>" + body + "</body></html>";
}

std::string rss(const std::string& title) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
         "</title><link>http://site.example/</link><item><title>One</title><link>http://site.example/" + title +
         "/1</link></item></channel></rss>";
}

}  // namespace

// Each row hands feed_named_by_page some markup and the page's own address, and expects one
// absolute address or nothing. Many rows put a link that must be rejected before rss_link, so a
// pass shows that the search went on past the bad one instead of stopping there.
TEST(FeedLinks, TheFirstFeedTheHeadNames) {
  const std::string rss_link = R"(<link rel="alternate" type="application/rss+xml" href="/blog/feed.xml">)";
  struct Case {
    const char* name;
    std::string html;
    std::string page_url;
    // Empty when the page names no usable feed, which differs from a feed with an empty address.
    std::optional<std::string> feed;
  };
  // The page sits one directory deep so that resolution shows: feed.xml becomes /blog/feed.xml,
  // because post.html is dropped, while /f.xml goes to the root of the host.
  const std::string at = "http://s.example/blog/post.html";
  const std::vector<Case> cases = {
      {"one feed", page(rss_link), at, "http://s.example/blog/feed.xml"},
      {"the first of several",
       page(R"(<link rel="alternate" type="application/atom+xml" href="/atom.xml" title="Posts">)"
            R"(<link rel="alternate" type="application/rss+xml" href="/comments.xml" title="Comments">)"),
       at, "http://s.example/atom.xml"},
      {"an alternate style sheet is no feed",
       page(R"(<link rel="alternate stylesheet" type="application/rss+xml" href="/style.xml">)" + rss_link), at,
       "http://s.example/blog/feed.xml"},
      {"alternates of other languages and kinds are no feeds",
       page(R"(<link rel="alternate" hreflang="fr" href="/fr/"><link rel="alternate" type="text/html" href="/m/">)"
            R"(<link rel="canonical" href="/c/">)" +
            rss_link),
       at, "http://s.example/blog/feed.xml"},
      {"rel feed", page(R"(<link rel="feed" type="application/atom+xml" href="/f.atom">)"), at,
       "http://s.example/f.atom"},
      {"rel words in any case and spacing",
       page("<link rel=\"home\tALTERNATE\n\" type=\"application/rss+xml\" href=\"/r.xml\">"), at,
       "http://s.example/r.xml"},
      {"a type in capitals", page(R"(<link rel="alternate" type="APPLICATION/ATOM+XML" href="/a.xml">)"), at,
       "http://s.example/a.xml"},
      {"a type with parameters",
       page(R"(<link rel="alternate" type=" application/rss+xml; charset=utf-8" href="/r.xml">)"), at,
       "http://s.example/r.xml"},
      {"an RSS 1.0 type", page(R"(<link rel="alternate" type="application/rdf+xml" href="/index.rdf">)"), at,
       "http://s.example/index.rdf"},
      {"a feed without a type is not taken", page(R"(<link rel="feed" href="/f">)"), at, std::nullopt},
      {"an empty address is passed over",
       page(R"(<link rel="alternate" type="application/rss+xml" href=" ">)" + rss_link), at,
       "http://s.example/blog/feed.xml"},
      {"an address that is no web address is passed over",
       page(R"x(<link rel="alternate" type="application/rss+xml" href="javascript:void(0)">)x"
            R"(<link rel="alternate" type="application/rss+xml" href="feed:http://s.example/x">)" +
            rss_link),
       at, "http://s.example/blog/feed.xml"},
      {"relative to the page", page(R"(<link rel="alternate" type="application/rss+xml" href="feed.xml">)"), at,
       "http://s.example/blog/feed.xml"},
      {"protocol-relative",
       page(R"(<link rel="alternate" type="application/rss+xml" href="//cdn.example/feed">)"),
       "https://s.example/", "https://cdn.example/feed"},
      {"absolute", page(R"(<link rel="alternate" type="application/rss+xml" href="http://other.example/rss">)"),
       at, "http://other.example/rss"},
      {"without its fragment", page(R"(<link rel="alternate" type="application/rss+xml" href="/f.xml#top">)"),
       at, "http://s.example/f.xml"},
      {"the base element decides",
       page(R"(<base href="https://b.example/dir/"><link rel="alternate" type="application/rss+xml" href="rss.xml">)"),
       at, "https://b.example/dir/rss.xml"},
      {"a relative base is read against the page",
       page(R"(<base href="/other/"><link rel="alternate" type="application/rss+xml" href="rss.xml">)"), at,
       "http://s.example/other/rss.xml"},
      {"the first base with an address",
       page(R"(<base target="_top"><base href="/one/"><base href="/two/">)"
            R"(<link rel="alternate" type="application/rss+xml" href="rss.xml">)"),
       at, "http://s.example/one/rss.xml"},
      {"a link in the body is not the page's", page("", rss_link), at, std::nullopt},
      {"a link after the head's end is in the body",
       "<title>t</title><p>text</p><link rel=\"alternate\" type=\"application/rss+xml\" href=\"/f.xml\">", at,
       std::nullopt},
      {"a link in a template is not the page's",
       page(R"(<template><link rel="alternate" type="application/rss+xml" href="/t.xml"></template>)"), at,
       std::nullopt},
      {"a head without feeds", page(R"(<link rel="stylesheet" href="/s.css"><link rel="icon" href="/i.png">)"), at,
       std::nullopt},
      {"no markup at all", "just text", at, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::feeds::feed_named_by_page(c.html, c.page_url), c.feed) << c.name;
}

// The declared type and the text both play a part. An HTML or XHTML type settles the matter
// whatever the text is, as the row with the text "anything" shows; with no type, or with
// application/octet-stream, the start of the text is looked at.
TEST(FeedLinks, WhatIsAWebPage) {
  struct Case {
    std::optional<std::string> type;
    std::string text;
    bool page;
  };
  // The third row has a byte order mark, blanks and a comment ahead of the doctype, and all of
  // them must be skipped. The last row holds an html tag inside a comment that does not end, so
  // the tag must not count.
  const std::vector<Case> cases = {
      {"text/html; charset=utf-8", "anything", true},
      {"Application/XHTML+XML", "<?xml version=\"1.0\"?><html/>", true},
      {std::nullopt, "\xEF\xBB\xBF  <!-- a --> <!DOCTYPE HTML><html>", true},
      {"application/octet-stream", "<html><head>", true},
      {"application/xml", "<?xml version=\"1.0\"?><rss version=\"2.0\"></rss>", false},
      {"application/json", "{\"a\": 1}", false},
      {std::nullopt, "<!-- never closed <html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::feeds::is_web_page(c.type, c.text), c.page) << c.text;
}

// addresses_to_try returns a list in the order of trying, https before http. A list of one entry
// means there is no second scheme to fall back on.
TEST(WebAddress, AnAddressWithoutAScheme) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"http://s.example/feed", {"http://s.example/feed"}},
      {"HTTPS://S.example/a/../feed", {"HTTPS://S.example/a/../feed"}},  // as typed
      {"example.com/blog", {"https://example.com/blog", "http://example.com/blog"}},
      {"example.com", {"https://example.com/", "http://example.com/"}},
      {"//example.com/x", {"https://example.com/x", "http://example.com/x"}},
      {"localhost:8080/blog", {"https://localhost:8080/blog", "http://localhost:8080/blog"}},
      {"example.com:8080", {"https://example.com:8080/", "http://example.com:8080/"}},
      {"127.0.0.1:1234/x?y#z", {"https://127.0.0.1:1234/x?y#z", "http://127.0.0.1:1234/x?y#z"}},
      {"[::1]:8080/feed", {"https://[::1]:8080/feed", "http://[::1]:8080/feed"}},
      {"b\xC3\xBC" "cher.example/feed", {"https://xn--bcher-kva.example/feed", "http://xn--bcher-kva.example/feed"}},
      // Other schemes, slips and texts that are no address at all go to the client as typed, which
      // refuses them.
      {"htps://x", {"htps://x"}},
      {"ftp://example.com/feed", {"ftp://example.com/feed"}},
      {"javascript:alert(1)", {"javascript:alert(1)"}},
      {"mailto:a@b.example", {"mailto:a@b.example"}},
      {"http:/example.com", {"http:/example.com"}},
      {"user:pass@example.com/feed", {"user:pass@example.com/feed"}},
      {"not a url", {"not a url"}},
      {"example.com/a b", {"example.com/a b"}},
      {"/feed.xml", {"/feed.xml"}},
      {"///x", {"///x"}},
      {"", {""}},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(cv::feeds::addresses_to_try(typed), want) << typed;
}

// nobody_answered decides whether the next address in the list may be tried. A refused connection,
// a failed TLS handshake, a connection closed early and a timeout all count as no answer.
TEST(WebAddress, PlainHttpIsTriedOnlyWhenNothingAnswered) {
  using cv::http::Error;
  using cv::http::ErrorKind;
  const std::string u = "error sending request for url (https://x.example/)";
  // The kind of error is not enough to decide: Connect and Timeout appear on both sides, and the
  // message separates them. A failed name lookup would fail the same way over http, and a quitting
  // program must not start another request. The Body row says "operation timed out" too, yet is
  // false, because a response had already begun.
  const std::vector<std::pair<Error, bool>> cases = {
      {Error(ErrorKind::Connect, u + ": error trying to connect: tcp connect error: Connection refused (os error 111)"),
       true},
      {Error(ErrorKind::Connect, u + ": error trying to connect: SSL routines::wrong version number"), true},
      {Error(ErrorKind::Connect, u + ": connection closed before message completed"), true},
      {Error(ErrorKind::Timeout, u + ": operation timed out"), true},
      {Error(ErrorKind::Connect, u + ": error trying to connect: dns error: failed to lookup address information"),
       false},
      {Error(ErrorKind::Timeout, u + ": error trying to connect: dns error: lookup timed out"), false},
      {Error(ErrorKind::Connect, u + ": the program is quitting"), false},
      {Error(ErrorKind::Builder, "builder error for url (x): invalid URL"), false},
      {Error(ErrorKind::Body, "error decoding response body for url (x): operation timed out"), false},
      {Error(ErrorKind::Redirect, "error following redirect for url (x): too many redirects"), false},
  };
  for (const auto& [e, again] : cases) EXPECT_EQ(cv::http::nobody_answered(e), again) << e.what();
}

namespace {

// A site of pages and feeds that counts the requests for each path.
struct Site {
  cv::testing::LoopbackServer server;
  // Guards hits, which the server's threads write while the test's thread reads.
  std::mutex mutex;
  // Keyed by the request path, and filled for paths that have no route as well.
  std::map<std::string, int> hits;

  // Maps each path to a pair of content type and body, in that order.
  explicit Site(const std::map<std::string, std::pair<std::string, std::string>>& files) {
    // Runs ahead of routing, so requests that end in a 404 are counted too; the counts of guessed
    // addresses depend on this. Returning Unhandled lets the normal route still answer.
    server.server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex);
      ++hits[req.path];
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The body and type are copied into each handler, because the map is usually a temporary that
    // is gone once the constructor returns, while the handlers go on serving.
    for (const auto& [path, file] : files)
      server.server.Get(path, [body = file.second, type = file.first](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, type);
      });
    server.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/deep/page"); });
    // The body is a web page on purpose: an add that looked at the content before the status would
    // go on to search it for a feed.
    server.server.Get("/500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html><head></head></html>", "text/html");
    });
    // Comes last, so that every route and the counter are in place before the first request can
    // arrive.
    server.start();
  }
  std::string url(const std::string& path) const { return server.url(path); }
  // Looking up a path that was not requested inserts a zero, which is why this is not const.
  int hit(const std::string& path) {
    std::lock_guard lock(mutex);
    return hits[path];
  }
  // Takes no lock itself, since hit locks for each path and std::mutex cannot be locked twice by
  // one thread.
  int common_hits() {
    int n = 0;
    for (auto path : cv::feeds::kCommonFeedPaths) n += hit(std::string(path));
    return n;
  }
};

}  // namespace

// Follows one site through the ways of reaching a feed: by its page, by the feed's own address,
// through a redirect, and without a scheme. The steps share one database, so their order matters.
TEST_F(FeedFixture, ASitesPageSubscribesToTheFeedItNames) {
  const std::string html = "text/html; charset=utf-8", xml = "application/rss+xml";
  Site site({
      {"/blog", {html, page(R"(<link rel="alternate" type="application/rss+xml" href="/blog/feed.xml">)")}},
      {"/blog/feed.xml", {xml, rss("Blog")}},
      {"/deep/page", {html, page(R"(<link rel="alternate" type="application/rss+xml" href="feed.xml">)")}},
      {"/deep/feed.xml", {xml, rss("Deep")}},
  });
  auto add = [&](const std::string& url) { return ok("add_feed", {{"input", {{"url", url}}}}); };

  auto feed = add(site.url("/blog"));
  EXPECT_EQ(feed["url"], site.url("/blog/feed.xml")) << "the feed's own address is stored";
  EXPECT_EQ(feed["title"], "Blog");
  EXPECT_EQ(feed["unread_count"], 1);
  EXPECT_EQ(site.hit("/blog/feed.xml"), 2) << "probed and downloaded, as a feed typed itself is";
  EXPECT_EQ(site.common_hits(), 0) << "no address is guessed when the page names its feed";
  auto listed = ok("get_feeds", nlohmann::json::object());
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["url"], site.url("/blog/feed.xml"));

  // The duplicate test runs on the feed's address, whichever address leads to it.
  for (const auto& again : {site.url("/blog"), site.url("/blog/feed.xml")})
    EXPECT_EQ(err("add_feed", {{"input", {{"url", again}}}}), "UNIQUE constraint failed: feeds.url") << again;

  // A page reached through a redirect names its feed relative to where it was found.
  EXPECT_EQ(add(site.url("/moved"))["url"], site.url("/deep/feed.xml"));

  // Without a scheme the address is tried over https, where nothing answers TLS here, then http.
  ok("delete_feed", {{"id", feed["id"]}});
  // Built by hand because site.url gives an address with a scheme. The Blog feed had to be deleted
  // just before, or this add would run into the UNIQUE constraint checked above.
  const std::string typed = "127.0.0.1:" + std::to_string(site.server.port()) + "/blog";
  EXPECT_EQ(add(typed)["url"], site.url("/blog/feed.xml"));
  // The Deep feed added through the redirect, and the Blog feed added again.
  EXPECT_EQ(ok("get_feeds", nlohmann::json::object()).size(), 2u);
}

// Each address here fails, and the steps build on one another: the first failure uses up the
// guesses, and the later ones show that the counts do not move.
TEST_F(FeedFixture, APageThatNamesNoFeedIsSearchedOnceAndSaysSo) {
  const std::string html = "text/html", xml = "application/rss+xml";
  Site site({
      {"/none", {html, page(R"(<link rel="stylesheet" href="/s.css">)")}},
      {"/to-404", {html, page(R"(<link rel="alternate" type="application/rss+xml" href="/gone.xml">)")}},
      {"/to-page", {html, page(R"(<link rel="alternate" type="application/atom+xml" href="/named">)")}},
      {"/named", {html, page(R"(<link rel="alternate" type="application/rss+xml" href="/feed.xml">)")}},
      {"/data.json", {"application/json", "{\"feed\": \"/feed.xml\"}"}},
  });
  auto fails = [&](const std::string& path) { return err("add_feed", {{"input", {{"url", site.url(path)}}}}); };
  auto unsupported = [&](const std::string& path) {
    return "Failed to parse feed: unsupported format (URL: " + site.url(path) + ")";
  };

  EXPECT_EQ(fails("/none"), unsupported("/none") + ": the page names no feed");
  // The site serves none of these paths, so no guess succeeds and the search has to run through
  // the whole list, asking for each one once.
  for (auto path : cv::feeds::kCommonFeedPaths) EXPECT_EQ(site.hit(std::string(path)), 1) << path;

  EXPECT_EQ(fails("/to-404"),
            "Failed to fetch feed: HTTP status client error (404 Not Found) for url (" + site.url("/gone.xml") + ")");
  // The feed a page names is probed once, never searched again: no loop, and no guessing.
  EXPECT_EQ(fails("/to-page"), unsupported("/named"));
  // /named does name /feed.xml in its head, so following it would have raised this count to 2.
  EXPECT_EQ(site.hit("/feed.xml"), 1) << "only the guess of the page that named none";
  // Not a page: no feed is searched for on it.
  EXPECT_EQ(fails("/data.json"), unsupported("/data.json"));
  // Still the five guesses made for /none; the three adds since then have made no more.
  EXPECT_EQ(site.common_hits(), 5);

  EXPECT_EQ(fails("/missing"),
            "Failed to fetch feed: HTTP status client error (404 Not Found) for url (" + site.url("/missing") + ")");
  EXPECT_EQ(fails("/500"), "Failed to fetch feed: HTTP status server error (500 Internal Server Error) for url (" +
                               site.url("/500") + ")");
  EXPECT_EQ(site.common_hits(), 5) << "an error status is an answer: nothing is guessed";
  EXPECT_EQ(ok("get_feeds", nlohmann::json::object()).size(), 0u);
}

TEST_F(FeedFixture, APageThatNamesNoFeedTakesTheFirstCommonFeedOfItsSite) {
  Site site({
      {"/", {"text/html", page("")}},
      {"/rss.xml", {"application/rss+xml", rss("Common")}},
      {"/feed.xml", {"text/html", page("")}},
      {"/index.xml", {"application/rss+xml", rss("Later")}},
  });
  auto feed = ok("add_feed", {{"input", {{"url", site.url("/")}}}});
  EXPECT_EQ(feed["url"], site.url("/rss.xml"));
  EXPECT_EQ(feed["title"], "Common");
  EXPECT_EQ(feed["unread_count"], 1);
}

TEST_F(FeedFixture, AFailedAddSaysWhy) {
  cv::testing::RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());
  auto fails = [&](const std::string& url) { return err("add_feed", {{"input", {{"url", url}}}}); };

  // The wording and the number 111 are those of Linux for a refused connection.
  const std::string refused = "error trying to connect: tcp connect error: Connection refused (os error 111)";
  EXPECT_EQ(fails(refusing.base() + "/feed"),
            "Failed to fetch feed: error sending request for url (" + refusing.base() + "/feed): " + refused);
  // Refused over https, then over http: the last answer is told.
  EXPECT_EQ(fails("127.0.0.1:" + port + "/feed"),
            "Failed to fetch feed: error sending request for url (http://127.0.0.1:" + port + "/feed): " + refused);

  // A name that is not found is not found over http either: that is not tried.
  for (const std::string& url : {std::string("http://nowhere.invalid/feed"), std::string("nowhere.invalid/feed")}) {
    const std::string e = fails(url);
    // The address the error should mention. For the name typed without a scheme it is the https
    // one; had http been tried as well, the message would show that address, as it does for the
    // refused port above.
    const std::string shown = url.starts_with("http") ? url : "https://" + url;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message comes from the resolver and is left open.
    EXPECT_EQ(e.rfind("Failed to fetch feed: error sending request for url (" + shown +
                          "): error trying to connect: dns error: ",
                      0),
              0u)
        << e;
  }

  // No web address: refused before anything is sent, in the client's words as before.
  for (const std::string url : {"htps://x", "ftp://example.com/feed", "javascript:alert(1)", "not a url"})
    EXPECT_EQ(fails(url), "Failed to fetch feed: builder error for url (" + url + "): URL scheme is not allowed");
  // The scheme is allowed here, so the blank in the path is what fails, with a different message
  // from the loop above.
  EXPECT_EQ(fails("http://example.com/a b"), "Failed to fetch feed: builder error for url (http://example.com/a b): invalid URL");
  EXPECT_EQ(ok("get_feeds", nlohmann::json::object()).size(), 0u);
}

TEST_F(FeedFixture, AnAddressWithoutASchemeIsTriedOverHttpWhenHttpsTimesOut) {
  cv::testing::StalledServer stalled;
  const std::string host = stalled.base().substr(std::string("http://").size());
  const std::string e = err("add_feed", {{"input", {{"url", host + "/feed"}}}});
  // The message names the http address, the second and last one tried.
  EXPECT_EQ(e, "Failed to fetch feed: error sending request for url (http://" + host + "/feed): operation timed out");
  EXPECT_EQ(stalled.held(), 2u) << "https, then http";
}

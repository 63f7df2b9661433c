/*
 * Exercises how feed documents are downloaded, parsed, matched to their content and stored as
 * articles. The fixture-based tests create feed rows first, pass a document through store() or a
 * real refresh, subscribe or import against a loopback HTTP server, and then read the article rows
 * back. Two free functions in the middle form a second, regex-based content lookup, and the
 * production lookup is compared with it over fixed and randomly edited documents. Other tests use
 * the production lookup for one URL as the yardstick for what storing a whole document gives each
 * item. Since an article URL counts as known across all feeds, tests that store twice must change
 * the URLs or delete articles in between.
 */
#include "feeds/rss.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "bench/feed_corpus.hpp"
#include "feeds/content_encoded.hpp"
#include "feeds/opml.hpp"
#include "logging/logging_setup.hpp"
#include "support/compressed.hpp"
#include "support/feed_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/seconds_to_run.hpp"

using cv::testing::FeedFixture;

// Each fixture goes into a feed of its own, so articles(n) returns the rows of that one document
// and can be indexed in document order. The full counts also depend on no fixture repeating a URL
// that an earlier one stored, because such an item would be skipped.
TEST_F(FeedFixture, FixtureDocumentsAreStored) {
  add_feed(1);
  EXPECT_EQ(store(1, fixture("rss2.xml")), 3u);
  auto rss = articles(1);
  // The size is asserted, not just expected, because the lines below index the rows and would read
  // past the end of a shorter vector.
  ASSERT_EQ(rss.size(), 3u);
  EXPECT_EQ(rss[0].title, "First post");
  EXPECT_EQ(rss[0].author, "ann@example.com");
  EXPECT_EQ(rss[0].published_at, "2006-01-02T15:04:05-07:00");
  EXPECT_EQ(rss[0].summary, "Short teaser");
  EXPECT_EQ(rss[0].content_html, "<p>Full <b>first</b> body</p>");
  EXPECT_EQ(rss[0].content_source, "rss");
  // Item with attributes, URL written with &amp;, plain escaped content stored as HTML.
  EXPECT_EQ(rss[1].title, "Second & plain");
  EXPECT_EQ(rss[1].url, "http://blog.example/posts/second?a=1&b=2");
  EXPECT_EQ(rss[1].published_at, "") << "day name does not fit the date";
  EXPECT_EQ(rss[1].content_html, "<p>Escaped &amp; plain</p>");
  // Empty link falls back to the guid; no title element gives "Untitled".
  EXPECT_EQ(rss[2].url, "abc");
  EXPECT_EQ(rss[2].title, "Untitled");
  EXPECT_EQ(rss[2].published_at, "2006-01-02T15:04:05+00:00");
  EXPECT_EQ(rss[2].content_source, "empty");
  EXPECT_EQ(store(1, fixture("rss2.xml")), 0u) << "a second run stores nothing";

  add_feed(2);
  EXPECT_EQ(store(2, fixture("rss1.xml")), 2u);
  auto rdf = articles(2);
  ASSERT_EQ(rdf.size(), 2u);
  EXPECT_EQ(rdf[0].content_html, "<p>body one</p>");
  EXPECT_EQ(rdf[1].content_html, "<p>body two</p>");

  add_feed(3);
  EXPECT_EQ(store(3, fixture("atom.xml")), 2u);
  auto atom = articles(3);
  ASSERT_EQ(atom.size(), 2u);
  EXPECT_EQ(atom[0].url, "http://atom.example/inline");
  EXPECT_EQ(atom[0].author, "Bea");
  EXPECT_EQ(atom[0].published_at, "2026-03-04T05:06:07.500+00:00");
  EXPECT_EQ(atom[0].content_html, "<p>Hello   <b>world</b></p>");
  EXPECT_EQ(atom[0].summary, "p Hello b world /b /p");
  EXPECT_EQ(atom[0].enclosure_url, "http://atom.example/a.mp3");
  EXPECT_EQ(atom[0].enclosure_type, "audio/mpeg");
  EXPECT_EQ(atom[1].content_html, "") << "external content is no content";
  EXPECT_EQ(atom[1].summary, "A summary that stands");
  EXPECT_EQ(atom[1].content_source, "empty");

  add_feed(4);
  EXPECT_EQ(store(4, fixture("podcast.xml")), 2u);
  auto cast = articles(4);
  ASSERT_EQ(cast.size(), 2u);
  EXPECT_EQ(cast[0].summary, "") << "a blank itunes:summary is not replaced by the description";
  EXPECT_EQ(cast[0].enclosure_url, "http://cast.example/ep1.mp3");
  EXPECT_EQ(cast[0].enclosure_type, "audio/mpeg");
  EXPECT_EQ(cast[1].summary, "Subtitle two");
  EXPECT_EQ(cast[1].enclosure_type, "");

  // Two outcomes that store no rows are kept apart here: a document that is no readable feed, the
  // empty string included, answers nullopt, while a valid channel that has no items answers 0.
  add_feed(5);
  for (const char* name : {"broken.xml", "page.html"}) EXPECT_EQ(store(5, fixture(name)), std::nullopt) << name;
  EXPECT_EQ(store(5, ""), std::nullopt);
  EXPECT_EQ(store(5, "<rss version=\"2.0\"><channel><title>x</title></channel></rss>"), 0u);
}

// Pins the byte lengths at which a description starts to count. 100 bytes is still "empty" and 101
// is "summary". Above 500 bytes the description becomes the content itself, but only if it holds
// tags.
TEST_F(FeedFixture, ContentSourceThresholds) {
  struct Case {
    const char* name;
    std::string description;
    const char* source;
    bool has_content;
  };
  // Tags count towards the length: "<p>" and "</p>" add 7 bytes, so 493 filler bytes make exactly
  // 500 and stay a summary, while 494 make 501 and are promoted to content with source "rss".
  const std::vector<Case> cases = {
      {"no summary", "", "empty", false},
      {"100 bytes", std::string(100, 's'), "empty", false},
      {"101 bytes", std::string(101, 's'), "summary", false},
      {"500 bytes with tags", "<p>" + std::string(493, 's') + "</p>", "summary", false},
      {"501 bytes with tags promoted", "<p>" + std::string(494, 's') + "</p>", "rss", true},
      {"501 bytes without tags", std::string(501, 's'), "summary", false},
      {"promoted then truncated", "<p>" + std::string(480, 's') + " Read More</p>", "summary", false},
  };
  // The id serves both as the feed and as the tail of the item's link. A link shared by two cases
  // would be known from the earlier one, and the later case would store 0 articles instead of 1.
  std::int64_t id = 10;
  for (const auto& c : cases) {
    add_feed(id);
    // The "no summary" case leaves the description element out altogether and does not write an
    // empty one.
    std::string body = c.description.empty() ? "" : "<description><![CDATA[" + c.description + "]]></description>";
    std::string doc = "<rss version=\"2.0\"><channel><title>T</title><item><link>http://x.example/" +
                      std::to_string(id) + "</link>" + body + "</item></channel></rss>";
    ASSERT_EQ(store(id, doc), 1u) << c.name;
    auto a = articles(id);
    EXPECT_EQ(a[0].content_source, c.source) << c.name << " (" << c.description.size() << " bytes)";
    EXPECT_EQ(!a[0].content_html.empty(), c.has_content) << c.name;
    ++id;
  }
}

// The expected value is computed from the same document by the single-URL lookup, so the two ways
// of searching must agree on every row, including rows whose content comes from another item.
TEST_F(FeedFixture, EveryItemGetsTheContentFoundAtItsURLsFirstOccurrence) {
  // The store looks for all item URLs in one pass; each item must still get what
  // find_content_encoded answers for its URL alone: URLs that share a beginning, one that is the
  // start of another, URLs named in an earlier item's body, short ones, repeated ones, and ones
  // written with "&amp;".
  const std::vector<std::string> urls = {
      "http://s.example/a",  "http://s.example/ab", "http://s.example/abc", "https://t.example/p?x=1&y=2",
      "abc",                 "ab",                  "http://s.example/a",  "http://s.example/posts/very-long-segment",
      "https://t.example/q", "tag:t.example,2024:1", "tag:t.example,2024:10", "https://u.example/" + std::string(600, 'z')};
  std::string doc = "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel><title>T</title>";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    std::string link = urls[i];
    // Stepping by 5 jumps over the "&amp;" just written. A smaller step from its start would find
    // the same "&" again and the loop would never end.
    for (std::size_t at = 0; (at = link.find('&', at)) != std::string::npos; at += 5) link.replace(at, 1, "&amp;");
    std::string mention = i + 2 < urls.size() ? " see " + urls[i + 2] : "";
    doc += "<item><title>i" + std::to_string(i) + "</title><link>" + link + "</link><content:encoded><![CDATA[<p>body " +
           std::to_string(i) + mention + "</p>]]></content:encoded></item>";
  }
  doc += "</channel></rss>";
  add_feed(1);
  auto stored = store(1, doc);
  ASSERT_TRUE(stored);
  auto rows = articles(1);
  ASSERT_EQ(rows.size(), *stored);
  std::size_t checked = 0;
  for (const auto& row : rows) {
    // A lookup that finds nothing is compared as the empty string, which is how the row holds
    // missing content.
    EXPECT_EQ(row.content_html, cv::rss::find_content_encoded(doc, row.url).value_or("")) << row.url;
    ++checked;
  }
  EXPECT_EQ(checked, urls.size() - 1) << "the repeated URL is stored once";
}

// An address met before the first item (RSS 1.0 lists every item at the top of its channel; a
// channel link can equal an item's) belongs to no item: each item keeps its own content.
TEST_F(FeedFixture, AddressesBeforeTheFirstItemBelongToNoItem) {
  // Both bodies are longer than 100 bytes because the lookup by last path segment, used at the end
  // of this test, accepts nothing shorter than 101.
  const std::string body1 = "<p>first " + std::string(120, 'a') + "</p>", body2 = "<p>second " + std::string(120, 'b') + "</p>";
  const std::string doc = R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
         xmlns:content="http://purl.org/rss/1.0/modules/content/">
<channel rdf:about="http://s.example/"><title>T</title><link>http://s.example/posts/second-post</link>
<items><rdf:Seq><rdf:li rdf:resource="http://s.example/posts/first-post"/>
<rdf:li rdf:resource="http://s.example/posts/second-post"/></rdf:Seq></items></channel>
<item rdf:about="http://s.example/posts/first-post"><title>One</title><link>http://s.example/posts/first-post</link>
<content:encoded><![CDATA[)" + body1 + R"(]]></content:encoded></item>
<item rdf:about="http://s.example/posts/second-post"><title>Two</title><link>http://s.example/posts/second-post</link>
<content:encoded><![CDATA[)" + body2 + R"(]]></content:encoded></item>
</rdf:RDF>)";
  // The channel's own link equals the second item's. By the slicing rule in
  // reference_find_content_encoded, a hit up there has no item start before it, so the slice would
  // run from the top of the document to the first "</item>" and the second post would receive
  // body1.
  add_feed(1);
  ASSERT_EQ(store(1, doc), 2u);
  std::map<std::string, std::string> content;
  // Keyed by URL, so the checks do not depend on row order. A missing row shows up as an empty
  // string and fails the comparison.
  for (const auto& row : articles(1)) content[row.url] = row.content_html;
  EXPECT_EQ(content["http://s.example/posts/first-post"], body1);
  EXPECT_EQ(content["http://s.example/posts/second-post"], body2);
  EXPECT_EQ(cv::rss::find_content_encoded(doc, "http://s.example/posts/second-post"), body2);
  // Only the fallback's segment is found, and only in the list at the top.
  EXPECT_EQ(cv::rss::find_content_encoded(doc, "http://other.example/second-post"), body2);
}

TEST_F(FeedFixture, ItemsWithoutContentGetTheFallbackAtTheirSegmentsFirstOccurrence) {
  // The last path segments of the items the URL search fails are looked for all at once; each
  // item must still get what find_content_encoded answers for its URL alone: segments of 10 and
  // 11 bytes, ones that share their first 11 bytes or begin another, ones first named in an
  // earlier item's body (whose content then counts from 101 bytes on) and ones named only later.
  const std::vector<std::string> segments = {"abcdefghij", "abcdefghijk", "shared-prefix-1", "shared-prefix-12",
                                             "shared-prefix-123", "tail-segment-x", "abcdefghijkl"};
  const std::size_t n = segments.size();
  std::string doc = "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel><title>T</title>";
  // Every round writes two items: one with content and an unrelated link, and one with a segment
  // link and no content. The second kind finds its URL only in its own item, gets nothing there,
  // and has to go through the segment search.
  for (std::size_t i = 0; i < n; ++i) {
    std::string group = "cites " + segments[(i + 2) % n] + " ";
    // Pads the body to 100 bytes for even i and 101 for odd i, the two sides of the fallback's
    // limit. The longest citation takes 24 bytes, so the subtraction cannot wrap. Traced:
    // "shared-prefix-12" is first named by item 1 with 101 bytes and gets that body, while
    // "shared-prefix-123" is first named by item 2 with 100 bytes and gets none.
    group += std::string(100 + i % 2 - group.size(), 'b');
    doc += "<item><link>http://c.example/" + std::to_string(i) + "</link><content:encoded><![CDATA[" + group +
           "]]></content:encoded></item><item><link>http://s.example/p/" + segments[i] + "</link></item>";
  }
  doc += "</channel></rss>";
  add_feed(1);
  auto stored = store(1, doc);
  ASSERT_TRUE(stored);
  auto rows = articles(1);
  ASSERT_EQ(rows.size(), 2 * n);
  std::size_t by_fallback = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(row.content_html, cv::rss::find_content_encoded(doc, row.url).value_or("")) << row.url;
    if (row.url.starts_with("http://s.") && !row.content_html.empty()) ++by_fallback;
  }
  // Both bounds matter: with no fallback hit, or with a hit for every segment, the comparison
  // above would no longer cover the accepting and the refusing side together.
  EXPECT_GT(by_fallback, 0u);
  EXPECT_LT(by_fallback, n);
}

// An item's link of a megabyte whose last segment the fallback looks for (the item has no
// content of its own, and its "&" is written "&amp;" there, so the segment is first met in a
// later item's body): every position of the run of 'a's begins the segment's first bytes. Once
// took minutes. A link 25 times as long is stored in no more than four times 25 times as long
// (searched at every position, 625 times).
TEST_F(FeedFixture, ALongLinkSearchedByTheFallbackIsStoredInLinearTime) {
  // The route handler reads this map by reference. It is filled completely before the first
  // request is made, and the handler uses at(), which cannot insert an entry.
  std::map<std::string, std::string> docs;  // by the size of the link's run
  cv::testing::LoopbackServer s;
  s.server.Get(R"(/feed/(\d+))", [&docs](const httplib::Request& req, httplib::Response& res) {
    res.set_content(docs.at(req.matches[1]), "application/rss+xml");
  });
  s.start();
  const std::string body = "<p>" + std::string(150, 'b') + "</p>";
  const std::size_t kShort = 40'000, kLong = 1'000'000;
  for (std::size_t size : {kShort, kLong}) {
    const std::string run(size, 'a'), n = std::to_string(size);
    docs[n] = "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel><title>T</title>"
              "<item><title>Long</title><link>http://127.0.0.1/p/" + run + "&amp;b</link><description>d</description></item>"
              "<item><title>Other</title><link>http://127.0.0.1/q" + n + "</link><content:encoded><![CDATA[" + body +
              "]]></content:encoded></item><item><title>Cites</title><link>http://127.0.0.1/r" + n +
              "</link><content:encoded><![CDATA[" + "<p>cites " + run + "&b</p>" + "]]></content:encoded></item></channel></rss>";
  }
  // Clearing both tables makes each run do the full work again. Without it, a repeated run would
  // find the feed and its article URLs already there and the timing would no longer measure
  // storing.
  auto add = [&](std::size_t size) {
    sql([](cv::sqlite::Database& db) { db.exec_batch("DELETE FROM articles; DELETE FROM feeds;"); });
    return ok("add_feed", {{"input", {{"url", s.url("/feed/" + std::to_string(size))}}}});
  };
  // The bound is 4 * 1,000,000 / 40,000 = 100. Linear work gives a ratio near 25 and quadratic
  // work one near 625, so 100 leaves room for timing noise and still tells the two apart.
  const double ratio = cv::testing::times_as_long([&] { add(kLong); }, [&] { add(kShort); }, 4.0 * kLong / kShort);
  EXPECT_LT(ratio, 4.0 * kLong / kShort);
  for (std::size_t size : {kShort, kLong}) {
    const std::string run(size, 'a'), n = std::to_string(size);
    const std::string cites = "<p>cites " + run + "&b</p>";
    const std::string& doc = docs[n];
    // The stored link is the decoded one, so it ends in "&b" although the document writes
    // "&amp;b". Its escaped form is found in its own item, which has no content, and then the raw
    // last segment is found in the third item's body.
    const std::string link = "http://127.0.0.1/p/" + run + "&b";
    auto feed = add(size);
    auto rows = articles(std::stoll(feed["id"].get<std::string>()));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].url, link);
    // Checked twice on purpose: against the single-URL lookup for agreement, and against the
    // literal body, so that both going wrong in the same way would still show.
    EXPECT_EQ(rows[0].content_html, cv::rss::find_content_encoded(doc, link).value_or(""));
    EXPECT_EQ(rows[0].content_html, cites);
    EXPECT_EQ(rows[0].content_source, "rss");
    EXPECT_EQ(rows[1].content_html, body);
    EXPECT_EQ(rows[2].content_html, cites);
  }
}

// An item is new when no stored article, of any feed, has exactly its URL: byte for byte, as
// text, counting the articles stored earlier from the same document.
TEST_F(FeedFixture, AnItemIsNewWhenNoArticleHasItsURL) {
  // The document goes into feed 2 while the older articles belong to feed 1, which makes the check
  // for known URLs cross from one feed to another.
  add_feed(1);
  add_feed(2);
  add_article({.id = 1, .feed_id = 1, .url = "http://x.example/old"});
  // Row 1 is turned into a BLOB holding the same bytes as one of the document's URLs. SQLite never
  // treats a BLOB and a TEXT value as equal, so that URL must still count as new. Row 2 then takes
  // over the plain text URL that row 1 gave up.
  sql([](cv::sqlite::Database& db) {
    db.execute("UPDATE articles SET url = CAST('http://x.example/blob' AS BLOB) WHERE id = 1");
    db.execute("INSERT INTO articles (id, feed_id, title, url) VALUES (2, 1, 't', 'http://x.example/old')");
  });
  std::string doc = "<rss version=\"2.0\"><channel><title>T</title>";
  for (const char* url : {"http://x.example/old", "http://x.example/OLD", "http://x.example/new", "http://x.example/blob",
                          "http://x.example/new", "http://x.example/old/"})
    doc += std::string("<item><title>t</title><link>") + url + "</link></item>";
  doc += "</channel></rss>";
  // Of six items, "old" is already stored under feed 1 and the second "new" repeats an earlier
  // item of this document. The differently cased, the blob-matched and the slash-ended URLs are
  // distinct, which leaves four.
  EXPECT_EQ(store(2, doc), 4u);
  std::vector<std::string> urls;
  for (const auto& a : articles(2)) urls.push_back(a.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://x.example/OLD", "http://x.example/new", "http://x.example/blob",
                                            "http://x.example/old/"}));
  EXPECT_EQ(store(2, doc), 0u);
  EXPECT_EQ(store(1, doc), 0u) << "stored under another feed";
}

TEST(FindContentEncoded, FallbackBySegment) {
  std::string cdata101(101, 'c'), cdata100(100, 'c');
  auto doc = [](const std::string& link, const std::string& body) {
    return "<rss><channel><item><link>" + link + "</link><content:encoded><![CDATA[" + body +
           "]]></content:encoded></item></channel></rss>";
  };
  // The item URL is not in the text, but its last 11-byte segment is.
  EXPECT_EQ(cv::rss::find_content_encoded(doc("http://other/abcdefghijk", cdata101), "http://x/abcdefghijk"), cdata101);
  // One byte too few on either side ends the fallback: a 100-byte body fails here, and on the next
  // line a 10-byte segment fails even with a body of 101 bytes.
  EXPECT_EQ(cv::rss::find_content_encoded(doc("http://other/abcdefghijk", cdata100), "http://x/abcdefghijk"), std::nullopt);
  EXPECT_EQ(cv::rss::find_content_encoded(doc("http://other/abcdefghij", cdata101), "http://x/abcdefghij"), std::nullopt);
  // Here the URL itself is found, but an empty CDATA section is no content, and the segment "a" is
  // too short for the fallback to be tried.
  EXPECT_EQ(cv::rss::find_content_encoded(doc("http://x/a", ""), "http://x/a"), std::nullopt);
}

namespace {

// A plain content:encoded carries its HTML escaped (or in CDATA sections); store it as the
// HTML it stands for.
std::string reference_xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      std::size_t end = s.find("]]>", i + 9);
      // A CDATA section that is never closed takes the rest of the text as its content.
      if (end == std::string_view::npos) end = s.size();
      out.append(s.substr(i + 9, end - i - 9));
      // Leaves i on the final ">" of the closing mark, because the loop's own increment then steps
      // past it. With no closing mark, i is put at the end, which finishes the loop.
      i = end == s.size() ? end : end + 2;
      continue;
    }
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t semi = s.find(';', i);
    // Limits an entity to 11 bytes between "&" and ";", so a lone ampersand does not pair with a
    // semicolon much further on. Only the "&" is written out and the scan resumes right behind it,
    // so an entity that starts inside the skipped distance is still recognised.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    // Staying empty is the signal that nothing was decoded; every rejected form falls through to
    // the check after this chain.
    std::string rep;
    if (ent == "lt") rep = "<";
    else if (ent == "gt") rep = ">";
    else if (ent == "amp") rep = "&";
    else if (ent == "quot") rep = "\"";
    else if (ent == "apos") rep = "'";
    else if (ent.size() > 1 && ent[0] == '#') {
      char32_t cp = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      // Requires at least one digit after "#" or "#x", so "&#x;" is left as text.
      bool ok = ent.size() > (hex ? 2u : 1u);
      for (std::size_t k = hex ? 2 : 1; k < ent.size() && ok; ++k) {
        char c = ent[k];
        int d = (c >= '0' && c <= '9') ? c - '0'
                : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
        // The range is tested before multiplying, so cp is at most 0x10FFFF when another digit is
        // added. The result then fits easily in 32 bits, and a long row of digits cannot wrap
        // round to a valid character.
        if (d < 0 || cp > 0x10FFFF) ok = false;
        else cp = cp * (hex ? 16 : 10) + d;
      }
      // Zero, surrogates and values past 0x10FFFF yield no bytes, so "&#0;", "&#xD800;" and
      // "&#1114112;" stay in the output as written.
      if (ok && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        if (cp < 0x80) rep += static_cast<char>(cp);
        else if (cp < 0x800) {
          rep += static_cast<char>(0xC0 | (cp >> 6));
          rep += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          // Three-byte UTF-8, for example "&#x4E2D;": the top four bits give 0xE4, the middle six
          // 0xB8 and the low six 0xAD.
          rep += static_cast<char>(0xE0 | (cp >> 12));
          rep += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          rep += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          rep += static_cast<char>(0xF0 | (cp >> 18));
          rep += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          rep += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          rep += static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
    }
    // Emits just the ampersand and leaves i in place, so the following bytes are examined on their
    // own. That is why "&&&;" comes out unchanged, one "&" at a time.
    if (rep.empty()) {
      out += '&';
      continue;
    }
    out += rep;
    // Moves to the semicolon, which the loop's increment then passes.
    i = semi;
  }
  return out;
}

// find_content_encoded as it stood with RE2 doing the matching; the hand-written matchers must
// give its answers.
std::optional<std::string> reference_find_content_encoded(std::string_view feed_text, std::string_view item_url) {
  // The lazy group still runs past a "]]>" that is not followed by the closing tag, so "a]]>b" is
  // captured whole. In RE2 "\s" does not include the vertical tab, and "." does not match bytes
  // that are invalid UTF-8. The hand-written matchers have to reproduce each of these details.
  static const RE2 a(R"((?s)<content:encoded>\s*<!\[CDATA\[(.*?)\]\]>\s*</content:encoded>)");
  static const RE2 b(R"((?s)<content:encoded>(.*?)</content:encoded>)");
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    // Continuing after the inserted text keeps "&" to "&amp;" from looping forever, and turns
    // "&amp;amp;" into "&amp;" rather than "&".
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
  };
  // Returns the piece of the document that counts as the item around position p, as a view into
  // feed_text without copying.
  auto slice_at = [&](std::size_t p) {
    std::size_t s = 0, search = p;
    while (search > 0) {
      // Walks back one "<item" at a time and accepts only a complete tag name, judged by the next
      // character. "<items>" is passed over in this way. With no item start before p, the slice
      // begins at 0.
      std::size_t at = feed_text.rfind("<item", search - 1);
      if (at == std::string_view::npos) break;
      char next = at + 5 < feed_text.size() ? feed_text[at + 5] : '\0';
      if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/') {
        s = at;
        break;
      }
      search = at;
    }
    // The end is searched from the start of the slice and not from p. For a position between two
    // items, the slice therefore stops before p at the previous item's end tag. An item that is
    // never closed runs to the end of the text.
    std::size_t e = feed_text.find("</item>", s);
    e = e == std::string_view::npos ? feed_text.size() : e + 7;
    return re2::StringPiece(feed_text.data() + s, e - s);
  };
  // Addresses are looked for from the first item start tag on (from 0 when there is none).
  std::size_t from = 0;
  for (std::size_t at = feed_text.find("<item"); at != std::string_view::npos; at = feed_text.find("<item", at + 1)) {
    char next = at + 5 < feed_text.size() ? feed_text[at + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/') {
      from = at;
      break;
    }
  }
  const std::string url(item_url);
  // Tried in this order: as given, with "&" escaped, with "&amp;" unescaped. The first spelling
  // that occurs anywhere decides the slice, and the others are not tried even if that slice has no
  // content.
  const std::string candidates[] = {url, replace_all(url, "&", "&amp;"), replace_all(url, "&amp;", "&")};
  if (!url.empty())
    for (const auto& c : candidates)
      if (auto p = feed_text.find(c, from); p != std::string_view::npos) {
        re2::StringPiece slice = slice_at(p), group;
        // An empty CDATA capture is not accepted. The looser pattern then captures the raw
        // "<![CDATA[]]>", which unescapes to nothing, so an empty section ends in no result on
        // both routes.
        if (RE2::PartialMatch(slice, a, &group) && !group.empty()) return std::string(group.data(), group.size());
        if (RE2::PartialMatch(slice, b, &group)) {
          std::string html = reference_xml_unescape(std::string_view(group.data(), group.size()));
          if (!html.empty()) return html;
        }
        // Leaves the loop over the spellings but not the function, so the segment search below
        // still gets its chance.
        break;
      }
  auto slash = item_url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view segment = item_url.substr(slash + 1);
  // Short segments are likely to turn up by chance in unrelated text, so at least 11 bytes are
  // needed.
  if (segment.size() <= 10) return std::nullopt;
  auto at = feed_text.find(segment, from);
  if (at == std::string_view::npos) return std::nullopt;
  re2::StringPiece group;
  // The fallback accepts only the CDATA form, and only with more than 100 bytes. Plain escaped
  // content is never returned from here.
  if (RE2::PartialMatch(slice_at(at), a, &group) && group.size() > 100) return std::string(group.data(), group.size());
  return std::nullopt;
}

}  // namespace

// The fixed pieces target single rules of the patterns: whitespace around CDATA, early "]]>"
// marks, nested and unclosed elements, odd entities and invalid UTF-8. Random edits then combine
// them in ways not listed by hand.
TEST(FindContentEncoded, GivesTheAnswersOfTheRegularExpressions) {
  const std::string body(120, 'b');
  const std::vector<std::string> pieces = {
      "<content:encoded><![CDATA[" + body + "]]></content:encoded>",
      "<content:encoded> \t\r\n\f<![CDATA[" + body + "]]> \n</content:encoded>",
      "<content:encoded>\v<![CDATA[x]]></content:encoded>",
      "<content:encoded><![CDATA[a]]>b]]></content:encoded>",
      "<content:encoded><![CDATA[a]]> x</content:encoded><content:encoded><![CDATA[second]]></content:encoded>",
      "<content:encoded>plain &amp; &lt;b&gt;</content:encoded>",
      "<content:encoded>&amp;&#65;&#x4E2D;&#0;&#xD800;&bogus;&&&;&#x00000000041;&#x0000000041;&#1114112;&</content:encoded>",
      "<content:encoded><![CDATA[]]></content:encoded>",
      "<content:encoded></content:encoded>",
      "<content:encoded>x<content:encoded><![CDATA[inner]]></content:encoded>",
      "<content:encoded><![CDATA[\xC3\xA9\xE4\xB8\xAD]]></content:encoded>",
      "<content:encoded><![CDATA[bad \xFF byte]]></content:encoded>",
      "<content:encoded>bad \xC0\xAF plain</content:encoded>",
      "<content:encoded><![CDATA[open",
      "</content:encoded>",
      "",
  };
  const std::vector<std::string> urls = {"http://s.example/p/abcdefghijk", "http://s.example/q?a=1&b=2", "abc", ""};
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& p : pieces)
    for (const auto& u : urls) {
      std::string link = u;
      for (std::size_t at = 0; (at = link.find('&', at)) != std::string::npos; at += 5) link.replace(at, 1, "&amp;");
      // Two layouts per piece and URL. This one writes the link escaped, ahead of the content, and
      // adds a second item with the same piece to show that the slice ends in time. The other puts
      // the content before an unescaped link in an item tag with an attribute.
      cases.emplace_back("<rss><channel><item><link>" + link + "</link>" + p + "</item><item>" + p +
                             "</item></channel></rss>",
                         u);
      cases.emplace_back("<rss><channel><item attr=\"1\">" + p + "<link>" + u + "</link></item></channel></rss>", u);
    }
  // The seed is fixed and mt19937 yields the same sequence on every platform. The values are
  // reduced with "%" and not through a distribution, whose results may differ between libraries,
  // so a failing case comes back on the next run.
  std::mt19937 rng(11);
  for (int k = 0; k < 3000; ++k) {
    // Taken as a copy, because the edits must leave the source case intact and the later
    // emplace_back may move the vector's elements. Edited cases join the pool, so some documents
    // gather the edits of several rounds.
    auto [doc, url] = cases[rng() % cases.size()];
    for (int e = 0, edits = 1 + rng() % 3; e < edits && !doc.empty(); ++e) {
      // The range includes the end of the text, which is a valid position for both insert and
      // erase.
      std::size_t pos = rng() % (doc.size() + 1);
      const char* bits[] = {"]]>", "<![CDATA[", "<content:encoded>", "</content:encoded>", " ", "\f", "<item>", "</item>", "&amp;", "\xE2\x82"};
      if (rng() % 2) doc.insert(pos, bits[rng() % 10]);
      else doc.erase(pos, 1 + rng() % 4);
    }
    cases.emplace_back(doc, url);
  }
  for (const auto& [doc, url] : cases)
    ASSERT_EQ(cv::rss::find_content_encoded(doc, url), reference_find_content_encoded(doc, url)) << doc << "\nurl: " << url;
}

TEST_F(FeedFixture, RefreshRecordsSuccessAndFailure) {
  cv::testing::LoopbackServer s;
  s.server.Get("/good", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("rss2.xml"), "application/rss+xml");
  });
  s.server.Get("/good-again", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("rss2.xml"), "application/rss+xml");
  });
  s.server.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("gbk.xml"), "text/xml; charset=gbk");
  });
  s.server.Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("page.html"), "text/html");
  });
  // The body is a readable feed on purpose: the refresh has to fail because of the status, and no
  // article may be stored from it.
  s.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(fixture("rss1.xml"), "text/xml");
  });
  s.start();
  add_feed_url(1, s.url("/good"));
  add_feed_url(2, s.url("/gbk"));
  add_feed_url(3, s.url("/html"));
  add_feed_url(4, s.url("/missing"));

  EXPECT_EQ(cv::rss::refresh_feed_by_id(state, 1, *state.http_client), 3u);
  EXPECT_TRUE(feed_text(1, "last_fetched_at").has_value());
  EXPECT_EQ(feed_text(1, "last_fetch_error"), std::nullopt);

  EXPECT_EQ(cv::rss::refresh_feed_by_id(state, 2, *state.http_client), 1u);
  EXPECT_EQ(articles(2)[0].title, "\xE4\xB8\xAD\xE6\x96\x87") << "the header's charset wins over the declaration";

  // The thrown message and the one saved in last_fetch_error must be the same text, and a failed
  // first fetch leaves last_fetched_at unset.
  try {
    cv::rss::refresh_feed_by_id(state, 3, *state.http_client);
    ADD_FAILURE() << "an HTML page refreshed as a feed";
  } catch (const cv::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to parse feed: unsupported format (URL: " + s.url("/html") + ")");
  }
  EXPECT_EQ(feed_text(3, "last_fetch_error"), "Failed to parse feed: unsupported format (URL: " + s.url("/html") + ")");
  EXPECT_EQ(feed_text(3, "last_fetched_at"), std::nullopt);

  EXPECT_THROW(cv::rss::refresh_feed_by_id(state, 4, *state.http_client), cv::Error);
  EXPECT_NE(feed_text(4, "last_fetch_error")->find("404 Not Found"), std::string::npos);
  EXPECT_TRUE(articles(4).empty());

  // An unknown feed id fails when its row is looked up, so the error is the database's wording and
  // not a fetch error.
  try {
    cv::rss::refresh_feed_by_id(state, 99, *state.http_client);
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Query returned no rows");
  }

  // A success after a failure clears the stored error.
  sql([&](cv::sqlite::Database& db) { db.execute("UPDATE feeds SET url = ?1 WHERE id = 3", s.url("/good-again")); });
  // The URL now serves the same document that feed 1 stored. Its articles have to go first, or the
  // refresh would find every item known and return 0 instead of 3.
  sql([&](cv::sqlite::Database& db) { db.execute("DELETE FROM articles"); });
  EXPECT_EQ(cv::rss::refresh_feed_by_id(state, 3, *state.http_client), 3u);
  EXPECT_EQ(feed_text(3, "last_fetch_error"), std::nullopt);
}

// Reading a document can take seconds (a large or hostile one), so each way a download reaches
// the store reads it before taking the database lock. At the reader's first log line another
// thread asks for the lock; it must get it while the reader is still at work.
TEST_F(FeedFixture, DocumentIsReadWithoutHoldingTheDatabaseLock) {
  cv::testing::LoopbackServer s;
  s.server.Get(R"(/atom/\d)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("atom.xml"), "application/atom+xml");
  });
  s.start();

  // Lets one log line per path start the probe. The exchange in the sink clears the flag as it
  // reads it, so later matching lines pass by without replacing a thread that is still running.
  std::atomic<bool> armed{false};
  std::optional<bool> lock_free;
  std::thread other;
  auto all = cv::log::Filter::parse_lenient("trace");
  cv::log::detail::set_test_sink([&](const cv::log::Record& r) {
    if (!r.message.starts_with("Found Atom inline content") || !armed.exchange(false)) return;
    // Shared ownership keeps the promise alive for the thread when the wait below gives up first.
    // In that case the sink has already returned by the time the thread gets the lock and sets the
    // value.
    auto got = std::make_shared<std::promise<void>>();
    auto answered = got->get_future();
    other = std::thread([this, got] {
      sql([](cv::sqlite::Database& db) {
        return db.query_row("SELECT COUNT(*) FROM articles", [](cv::sqlite::Statement& st) { return st.get_int64(0); });
      });
      got->set_value();
    });
    // The sink blocks the reader while it waits, so an answer within five seconds means the lock
    // was free during reading. If the reader held it, the wait runs out, reading continues, and
    // the thread gets its turn later, so the test fails but does not hang.
    lock_free = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }, &all);

  struct Path {
    const char* name;
    std::function<void()> run;
  };
  const Path paths[] = {
      {"refresh",
       [&] {
         add_feed_url(1, s.url("/atom/1"));
         cv::rss::refresh_feed_by_id(state, 1, *state.http_client);
       }},
      {"subscribe", [&] { ok("add_feed", {{"input", {{"url", s.url("/atom/2")}}}}); }},
      {"import",
       [&] {
         add_feed_url(3, s.url("/atom/3"));
         cv::opml::ImportWorkItem item;
         item.title = "Doc";
         item.xml_url = s.url("/atom/3");
         item.id = 3;
         item.total_feeds = 1;
         EXPECT_EQ(cv::opml::import_fetch_task(state, item).error, std::nullopt);
       }},
  };
  for (const Path& p : paths) {
    // Clears the previous path's answer. A path that never logs the awaited line then leaves
    // nullopt, which fails the check instead of passing on an old result.
    lock_free.reset();
    armed = true;
    p.run();
    // Joining comes before the next round because assigning to a std::thread that is still
    // joinable terminates the program. It also makes sure the thread is done with the database.
    if (other.joinable()) other.join();
    EXPECT_EQ(lock_free, std::optional<bool>(true)) << p.name;
  }
  // The sink captures locals of this test by reference and must be removed before they go out of
  // scope.
  cv::log::detail::set_test_sink({});
  EXPECT_EQ(articles(1).size(), 2u) << "the first path stores the document; the others find it stored";
}

TEST_F(FeedFixture, FetchErrorIsCutOnACharacterBoundary) {
  add_feed(1);
  // The three-byte character fills bytes 198 to 200, so a cut at 200 bytes would keep two thirds
  // of it. The stored text drops back to 198 bytes. The second half of the test shows that exactly
  // 200 bytes are kept whole.
  std::string text = std::string(198, 'e') + "\xE4\xB8\xAD" + std::string(99, 'z');
  sql([&](cv::sqlite::Database& db) { cv::rss::record_fetch_error(db, 1, text); });
  EXPECT_EQ(feed_text(1, "last_fetch_error"), std::string(198, 'e'));
  std::string exact(200, 'x');
  sql([&](cv::sqlite::Database& db) { cv::rss::record_fetch_error(db, 1, exact); });
  EXPECT_EQ(feed_text(1, "last_fetch_error"), exact);
}

TEST_F(FeedFixture, ProbeAnswersWordedFailures) {
  cv::testing::LoopbackServer s;
  s.server.Get("/atom", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("atom.xml"), "application/atom+xml");
  });
  s.server.Get("/podcast", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("podcast.xml"), "application/rss+xml");
  });
  s.server.Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("page.html"), "text/html");
  });
  s.start();
  auto atom = cv::rss::fetch_feed_info(*state.http_client, s.url("/atom"));
  EXPECT_EQ(atom.title, "Atom Site");
  // The two formats differ on an empty site address: Atom yields a present but empty string, RSS
  // yields no value.
  EXPECT_EQ(atom.site_url, std::optional<std::string>("")) << "an Atom link with an empty href";
  auto cast = cv::rss::fetch_feed_info(*state.http_client, s.url("/podcast"));
  EXPECT_EQ(cast.site_url, std::nullopt) << "an RSS channel with an empty link";
  try {
    cv::rss::fetch_feed_info(*state.http_client, s.url("/html"));
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to parse feed: unsupported format (URL: " + s.url("/html") + ")");
  }
  try {
    cv::rss::fetch_feed_info(*state.http_client, "file:///etc/passwd");
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    // Compares only the start of the message, since rfind with position 0 can match nowhere else.
    // The rest of the wording is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to fetch feed: ", 0), 0u) << e.what();
  }
}
// A summary of nothing but White_Space characters gives way to one made from the content, which
// breaks at each of them. The reader of the summary reads bytes that start no whole sequence as
// characters of their own value, but such bytes never reach it: the document is refused first.
TEST(AtomSummary, WhiteSpaceIsEveryWhiteSpaceCharacter) {
  auto entry = [](const std::string& summary, const std::string& content) {
    return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>t</title><link href=\"http://x/1\"/><summary>" +
           summary + "</summary><content type=\"html\">" + content + "</content></entry></feed>";
  };
  // The first case joins four white space characters of two and three bytes as its summary, and
  // its content comes out as "a b c". Its literals are split before "b" and "c" because a hex
  // escape takes in every hex digit that follows it.
  struct Case {
    std::string summary, content;
    std::optional<std::string> stored;  // nullopt: no article
  } cases[] = {
      {"\xC2\x85\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", "a\xE2\x80\x83" "b\xC2\x85" "c", "a b c"},
      {"\xE2\x80\x8B", "x y", "\xE2\x80\x8B"},  // a zero-width space is no white space
      {"\xC3\xA9", "x", "\xC3\xA9"},
      {"\x85", "x", std::nullopt},
      {"\xC0\xA0", "x", std::nullopt},
      {"a", "c\xC9", std::nullopt},
      {"a", "c\xE3\x80", std::nullopt},
      {"a", "\xFF\xFE", std::nullopt},
  };
  for (const auto& c : cases) {
    auto feed = cv::rss::parse_feed_text(entry(c.summary, c.content));
    // Both ways of storing nothing count alike here: a refused document and a feed without
    // articles. The last three cases have bad bytes only in the content, and still no article with
    // the good summary "a" may appear.
    const bool stored = feed && !feed->articles.empty();
    ASSERT_EQ(stored, c.stored.has_value()) << ::testing::PrintToString(c.summary + "|" + c.content);
    if (stored) {
      EXPECT_EQ(feed->articles[0].summary, *c.stored) << ::testing::PrintToString(c.summary);
    }
  }
}

// The feed fixtures and the benchmarks' feeds, each served plain and in every coding servers use
// (asked for or not, and compressed twice), store the same fields in every one of them.
TEST(Rss, FeedsStoreTheSameInEveryCoding) {
  std::vector<std::string> docs;
  for (const auto& e : std::filesystem::directory_iterator(std::string(CORVELLA_FIXTURES) + "/feeds"))
    docs.push_back(cv::testing::FeedFixture::fixture(e.path().filename().string()));
  for (auto& d : cv::bench::corpus()) docs.push_back(std::move(d));
  // The encoders are lambdas without captures, so they convert to plain function pointers.
  struct Coding {
    const char* name;
    std::string (*encode)(std::string_view);
  };
  const Coding codings[] = {
      {"", [](std::string_view d) { return std::string(d); }},
      {"gzip", [](std::string_view d) { return cv::testing::gzipped(d); }},
      {"deflate", [](std::string_view d) { return cv::testing::compressed(d, 15); }},
      {"br", [](std::string_view d) { return cv::testing::brotli_compressed(d); }},
      {"zstd", [](std::string_view d) { return cv::testing::zstd_compressed(d); }},
      {"gzip, gzip", [](std::string_view d) { return cv::testing::gzipped(cv::testing::gzipped(d)); }},
  };
  cv::testing::LoopbackServer s;
  // The path holds the indexes of the document and the coding. The handler refers to both lists,
  // which stay unchanged once the server has started.
  s.server.Get(R"(/(\d+)/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string& doc = docs[std::stoul(req.matches[1])];
    const Coding& c = codings[std::stoul(req.matches[2])];
    if (*c.name) res.set_header("Content-Encoding", c.name);
    // A type the server does not compress on its own; the document's own declaration names its charset.
    res.set_content(c.encode(doc), "application/octet-stream");
  });
  s.start();
  const cv::http::Client client;
  // Reduces a parse result to one comparable string. The separator after each field keeps a value
  // that slipped into the neighbouring field from looking equal, and "not a feed" stays distinct
  // from a feed without articles, which gives an empty string.
  auto fields = [](const std::optional<cv::rss::ParsedFeed>& feed) {
    if (!feed) return std::string("not a feed");
    std::string out;
    for (const auto& a : feed->articles)
      for (const std::string* f : {&a.title, &a.url, &a.author, &a.published_at, &a.summary, &a.content_html,
                                   &a.enclosure_url, &a.enclosure_type, &a.content_source})
        out += *f + '\x1f';
    return out;
  };
  std::size_t feeds = 0;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    std::string plain;
    // Coding 0 is the uncompressed one and has to come first, because its result is the baseline
    // for the others.
    for (std::size_t c = 0; c < std::size(codings); ++c) {
      const std::string url = s.url("/" + std::to_string(d) + "/" + std::to_string(c));
      std::string got;
      try {
        got = fields(cv::rss::parse_feed_text(cv::rss::download_feed(client, url, std::nullopt)));
      } catch (const cv::Error& e) {
        // An error becomes the result text, so a coding that fails where the plain document
        // succeeds shows up as a difference and the loop goes on to the remaining codings.
        got = std::string("failed: ") + e.what();
      }
      if (c == 0) {
        plain = got;
        feeds += plain != "not a feed";
      } else {
        // Comparing through EXPECT_TRUE keeps whole articles out of the failure output; only the
        // first 200 bytes of the result are printed.
        EXPECT_TRUE(got == plain) << "document " << d << " in " << codings[c].name << ": " << got.substr(0, 200);
      }
    }
  }
  // Guards against a run that finds few or no documents, in which the comparisons above would pass
  // without having tested much.
  EXPECT_GE(feeds, 65u);
}

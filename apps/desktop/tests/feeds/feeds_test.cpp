/*
 * Drives feeds through the application's commands from subscription to deletion, with a loopback
 * server playing the publisher, and checks the replies, the stored articles and the recorded
 * errors. Each server test registers its handlers, starts the server and only then asks for URLs,
 * and the handlers often read local variables that the test changes between requests. The commands
 * run against the fixture's database and state, so a test that subscribes to one address
 * repeatedly empties the tables first. The later tests cover damaged documents: those that are
 * mended and read, those that are refused with a reason, and the time a refusal may take.
 */
#include "feeds/feeds.hpp"
#include "formats/id_text.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "feeds/favicon.hpp"
#include "support/feed_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/seconds_to_run.hpp"

using cv::testing::FeedFixture;

// The first address holds both "podcast" and "video" and must come out as audio, so the audio
// words take precedence over the video ones. YOUTUBE in capitals shows that case is ignored, and
// an address with no known word falls back to article.
TEST(FeedCommands, CategoryGuessAndIdParse) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"https://example.com/podcast/video.xml", "audio"}, {"https://YOUTUBE.com/feeds", "video"},
      {"https://site.example/images/rss", "image"},      {"https://blog.example/rss", "article"},
      {"https://anchor.fm/s/1/podcast/rss", "audio"},     {"https://www.bilibili.com/x", "video"},
  };
  for (const auto& [url, kind] : kinds) EXPECT_EQ(cv::feeds::guess_feed_category(url), kind) << url;

  // A sign is accepted on either side of zero, and both ends of the 64-bit range parse exactly.
  EXPECT_EQ(cv::parse_feed_id("+42"), 42);
  EXPECT_EQ(cv::parse_feed_id("-42"), -42);
  EXPECT_EQ(cv::parse_feed_id("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(cv::parse_feed_id("-9223372036854775808"), INT64_MIN);
  // The whole text must be a number: a sign alone, a blank anywhere or a trailing letter throws
  // instead of giving the part that parsed. The last value is one past INT64_MAX and must throw,
  // not wrap.
  for (const char* bad : {"", "+", "-", "4 2", " 42", "42 ", "42a", "4.2", "9223372036854775808"})
    EXPECT_THROW(cv::parse_feed_id(bad), cv::Error) << bad;
}

// Seven feeds are synced in batches of five, and the cancel arrives while the first batch is being
// reported. That batch is still reported to its end, and the second one never starts.
TEST_F(FeedFixture, SyncAllReportsBatchesInOrderAndHonoursCancel) {
  cv::testing::LoopbackServer s;
  s.server.Get(R"(/feed/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // Feed 1 waits 300 ms and feed 5 waits 100 ms, so within the first batch the answers arrive in
    // reverse.
    int n = std::stoi(req.matches[1]);
    // Later feeds of a batch answer first: the results must still come in batch order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (7 - n)));
    // Feed 2 is the one failure in the batch, which shows that an error neither stops the others
    // nor shifts their order.
    if (n == 2) {
      res.set_content(fixture("broken.xml"), "text/xml");
      return;
    }
    res.set_content("<rss version=\"2.0\"><channel><title>F</title><item><link>http://x.example/" +
                        std::to_string(n) + "</link></item></channel></rss>",
                    "application/rss+xml");
  });
  s.start();
  for (int i = 1; i <= 7; ++i) add_feed_url(i, s.url("/feed/" + std::to_string(i)));

  std::vector<nlohmann::ordered_json> records;
  // The callback stands in for the user: it cancels on the first success, when four results of the
  // batch are still to be reported.
  auto send = [&](const nlohmann::ordered_json& r) {
    records.push_back(r);
    if (r["status"] == "success" && r["current"] == 1) *state.sync_cancelled = true;
  };
  state.sync_cancelled->store(true);  // a cancel left from an earlier run is cleared at the start
  auto result = cv::feeds::sync_all(state, send, std::chrono::milliseconds(10));
  // Five "processing" records, five results and one closing "cancelled" record make 11. Feeds 6
  // and 7 appear in none of them.
  ASSERT_EQ(records.size(), 11u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(records[i]["status"], "processing");
    EXPECT_EQ(records[i]["current"], 0);
    EXPECT_EQ(records[i]["feed_id"], i + 1);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(records[5 + i]["feed_id"], i + 1);
    EXPECT_EQ(records[5 + i]["current"], i + 1);
    EXPECT_EQ(records[5 + i]["status"], i == 1 ? "error" : "success");
  }
  // Percentages are cut down, not rounded: 2 of 7 is 28.57 and gives 28, and the 5 of 7 in the
  // closing record is 71.4 and gives 71.
  EXPECT_EQ(records[6]["percentage"], 28);
  EXPECT_EQ(records[10].dump(),
            R"({"current":5,"total":7,"percentage":71,"feed_id":null,"feed_url":null,"status":"cancelled"})");
  // The total counts all seven feeds even though the run was cancelled, so successes and failures
  // add up to 5 here, not to the total. Each successful feed brought one article.
  EXPECT_EQ(result.feeds_total, 7u);
  EXPECT_EQ(result.feeds_success, 4u);
  EXPECT_EQ(result.feeds_failed, 1u);
  EXPECT_EQ(result.articles_added, 4u);
  EXPECT_TRUE(feed_text(2, "last_fetch_error").has_value());

  // A cancelled run is remembered too, with the same counts as the returned result.
  auto info = ok("get_last_sync_info", nlohmann::json::object());
  EXPECT_EQ(info["feeds_total"], 7);
  EXPECT_EQ(info["feeds_success"], 4);
  EXPECT_EQ(info["feeds_failed"], 1);
  EXPECT_EQ(info["articles_added"], 4);
}

// One feed is followed through its life: subscribed with its logo, listed, searched, pinned, read,
// refreshed and deleted. The steps share one database, so each count depends on the steps before
// it.
TEST_F(FeedFixture, SubscribeListEditAndDelete) {
  // The bytes after the PNG signature are all 0x89, which is not valid UTF-8. A path that treated
  // the picture as text would change them, and the comparison with the saved file would fail.
  std::string icon = "\x89PNG\r\n\x1A\n" + std::string(142, '\x89');
  cv::testing::LoopbackServer s;
  // The feed's link is put together when the request comes, so it carries the port the server is
  // really listening on.
  s.server.Get("/feed.xml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<rss version=\"2.0\"><channel><title>Loop 100%</title><link>http://127.0.0.1:" +
                        std::to_string(s.port()) + "/site/</link><item><link>http://x.example/1</link></item>"
                        "<item><link>http://x.example/2</link></item></channel></rss>",
                    "application/rss+xml");
  });
  // The first icon link has no href and must be passed over for the second, whose rel is "shortcut
  // icon" and whose href is relative to the site.
  s.server.Get("/site/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><link rel=icon><link rel=\"shortcut icon\" href=\"/icons/fav.PNG\"></head></html>",
                    "text/html");
  });
  s.server.Get("/icons/fav.PNG", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(icon, "image/png");
  });
  s.start();

  // A null category means that the command chooses one. Nothing in this address suggests audio,
  // video or images, so the feed becomes an article feed.
  auto feed = ok("add_feed", {{"input", {{"url", s.url("/feed.xml")}, {"category", nullptr}}}});
  std::string icon_url = s.url("/icons/fav.PNG");
  // The file name is derived from the feed's id and the icon's address, so the test can work it
  // out for itself. Ids travel as strings in the JSON and are converted here. The extension comes
  // out in lower case although the address ends in .PNG.
  std::string name = cv::favicon::logo_file_name(std::stoll(feed["id"].get<std::string>()), icon_url);
  EXPECT_EQ(name.substr(name.size() - 4), ".png");
  EXPECT_EQ(feed["title"], "Loop 100%");
  EXPECT_EQ(feed["category"], "article");
  EXPECT_EQ(feed["unread_count"], 2);
  EXPECT_EQ(feed["logo_path"], name);
  // The reply to the subscription leaves logo_url null; the icon's address shows up only in the
  // feed list read below.
  EXPECT_EQ(feed["logo_url"], nullptr);
  // The file is opened in binary mode because the signature holds a CR LF pair, which text mode
  // would change on Windows.
  std::ifstream saved(state.logos_dir / name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, icon);
  std::string id = feed["id"];

  // Subscribing to the same address again fails on the unique column, and the error names it.
  EXPECT_NE(err("add_feed", {{"input", {{"url", s.url("/feed.xml")}}}}).find("feeds.url"), std::string::npos);

  auto list = ok("get_feeds", nlohmann::json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["unread_count"], 2);
  EXPECT_EQ(list[0]["logo_url"], icon_url);
  EXPECT_EQ(list[0]["site_url"], s.url("/site/"));
  EXPECT_EQ(ok("get_feed_logo_path", {{"feedId", id}}), (state.logos_dir / name).string());

  add_feed(7, "Plain title");
  // The titles are now "Loop 100%" and "Plain title". If the query were used as a raw LIKE
  // pattern, "_" would match both of them and "P%n" would match "Plain"; taken literally, neither
  // matches. Letter case is still ignored, and an empty query finds every feed.
  EXPECT_EQ(ok("search_feeds", {{"input", {{"query", "100%"}}}}).size(), 1u);
  EXPECT_EQ(ok("search_feeds", {{"input", {{"query", "0%"}}}}).size(), 1u);
  EXPECT_EQ(ok("search_feeds", {{"input", {{"query", "_"}}}}).size(), 0u) << "a _ is matched as itself";
  EXPECT_EQ(ok("search_feeds", {{"input", {{"query", "P%n"}}}}).size(), 0u) << "a % is matched as itself";
  EXPECT_EQ(ok("search_feeds", {{"input", {{"query", "PLAIN"}}}}).size(), 1u);
  EXPECT_EQ(ok("search_feeds", {{"input", {{"query", ""}}}}).size(), 2u);
  // A NUL is part of the query, not its end.
  for (const std::string& q : {std::string("\0", 1), std::string("Plain\0", 6), std::string("\0Plain", 6)})
    EXPECT_EQ(ok("search_feeds", {{"input", {{"query", q}}}}).size(), 0u) << q.size();

  // An empty custom title counts as a title: the list must show "", not fall back to "Plain
  // title". Pinning puts this feed ahead of the one subscribed first, which the limit of 1 then
  // makes visible.
  ok("update_feed", {{"input", {{"feedId", "7"}, {"isPinned", true}, {"customTitle", ""}}}});
  list = ok("get_feeds", {{"input", {{"limit", 1}}}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "7") << "pinned first";
  EXPECT_EQ(list[0]["title"], "");

  // The command returns how many articles it changed, so the second call finds none left to mark.
  EXPECT_EQ(ok("mark_feed_all_read", {{"feedId", id}}), 2);
  EXPECT_EQ(ok("mark_feed_all_read", {{"feedId", id}}), 0);
  auto stats = ok("get_feed_stats", nlohmann::json::object());
  EXPECT_EQ(stats.dump(), R"({"total":2,"article":2,"audio":0,"video":0,"image":0})");
  EXPECT_EQ(err("delete_feed", {{"id", "x"}}), "Invalid feed ID");

  // The server sends the same two items again. They must be recognised as known, or they would
  // come back as unread.
  auto refreshed = ok("refresh_feed", {{"id", id}});
  EXPECT_EQ(refreshed["unread_count"], 0);
  EXPECT_EQ(refreshed["last_fetch_error"], nullptr);

  // Deleting a feed takes its articles with it, and the other feed stays.
  ok("delete_feed", {{"id", id}});
  EXPECT_EQ(ok("get_feeds", nlohmann::json::object()).size(), 1u);
  EXPECT_TRUE(articles(std::stoll(id)).empty());
}

// The title is sent as raw bytes in the named encoding and compared with its UTF-8 form, so a
// wrong choice of decoder shows as a wrong title.
TEST_F(FeedFixture, SubscribeDecodesByHeaderThenDeclaration) {
  struct Case {
    std::string content_type, declaration, title_bytes, title;
  };
  // In the Shift_JIS title the second character is 96 7B, whose last byte is a brace in ASCII, so
  // the bytes have to be read in pairs. In the last case D6 would open a two-byte UTF-8 sequence,
  // but z cannot continue it: only D6 is replaced, and z survives.
  const std::vector<Case> cases = {
      // No charset in the header: the declaration decides.
      {"application/rss+xml", "GBK", "\xD6\xD0\xCE\xC4", "中文"},
      {"application/rss+xml", "Shift_JIS", "\x93\xFA\x96\x7B", "日本"},
      // Latin-1 labels read as windows-1252: curly quotes and the dash survive.
      {"application/rss+xml; charset=iso-8859-1", "", "\x93Hi\x94 \x96 caf\xE9", "“Hi” – café"},
      {"text/xml", "latin1", "\x93Hi\x94", "“Hi”"},
      // The header's charset wins over the declaration.
      {"text/xml; charset=utf-8", "GBK", "中文", "中文"},
      // No charset anywhere: UTF-8, bad bytes replaced.
      {"text/xml", "", "a\xD6z", "a\xEF\xBF\xBDz"},
  };
  cv::testing::LoopbackServer s;
  s.server.Get(R"(/feed/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const Case& c = cases[std::stoul(req.matches[1])];
    // An empty declaration still sends an XML declaration, but one that names no encoding, so that
    // the header or the default has to decide.
    std::string decl = c.declaration.empty() ? "<?xml version=\"1.0\"?>"
                                             : "<?xml version=\"1.0\" encoding=\"" + c.declaration + "\"?>";
    res.set_content(decl + "<rss version=\"2.0\"><channel><title>" + c.title_bytes +
                        "</title><item><link>http://x.example/1</link></item></channel></rss>",
                    c.content_type);
  });
  s.start();
  // Every case has an address of its own, since an address can be subscribed to only once.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto feed = ok("add_feed", {{"input", {{"url", s.url("/feed/" + std::to_string(i))}}}});
    EXPECT_EQ(feed["title"], cases[i].title) << cases[i].content_type << " " << cases[i].declaration;
  }
}

// Feeds as blog engines write them, subscribed through the command: every item arrives, titled.
TEST_F(FeedFixture, SubscribesToFeedsWithTheCommonFaults) {
  // The prefix stops inside the channel's title, so each case that uses it begins with the rest of
  // that title.
  const std::string rss = "<rss version=\"2.0\"><channel><title>";
  struct Case {
    std::string name, body, feed_title;
    std::vector<std::pair<std::string, std::string>> items;  // title, url
  };
  // What can be understood is converted and the rest is kept as text: &copy; becomes its sign,
  // while &nosuch; and the bare & in AT&T stay as written. Characters XML forbids are dropped, so
  // "Tab", 0B and "bed" give "Tabbed". Several literals are split after a hexadecimal escape
  // because the escape would otherwise swallow following letters such as b, e, d or c.
  const std::vector<Case> cases = {
      {"blank lines before the declaration",
       "\n\n  \n<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + rss +
           "Blank</title><item><title>One</title><link>http://t.example/b1</link></item></channel></rss>",
       "Blank",
       {{"One", "http://t.example/b1"}}},
      {"HTML references and bare ampersands",
       rss + "Caf&eacute; &amp; bar</title><item><title>A&nbsp;B &copy; C&mdash;D</title>"
             "<link>http://t.example/h1</link></item><item><title>Fish & chips &nosuch; AT&T</title>"
             "<link>http://t.example/h2?a=1&b=2</link></item></channel></rss>",
       "Café & bar",
       {{"A\u00A0B © C—D", "http://t.example/h1"}, {"Fish & chips &nosuch; AT&T", "http://t.example/h2?a=1&b=2"}}},
      {"a control character and an upper-case hexadecimal reference",
       rss + "Ctl</title><item><title>Tab\x0B"
             "bed &#X41;&#x42;</title><link>http://t.example/c1</link></item></channel></rss>",
       "Ctl",
       {{"Tabbed AB", "http://t.example/c1"}}},
      {"U+FFFE and U+FFFF pasted into text, a CDATA section and a link",
       rss + "Non\xEF\xBF\xBE" "char</title><item><title>A\xEF\xBF\xBF" "B</title><link>http://t.example/u\xEF\xBF\xBE"
             "1</link></item><item><title><![CDATA[C\xEF\xBF\xBE" "D]]></title><link>http://t.example/u2</link>"
             "</item></channel></rss>",
       "Nonchar",
       {{"AB", "http://t.example/u1"}, {"CD", "http://t.example/u2"}}},
      {"the final end tags missing",
       rss + "Cut</title><item><title>One</title><link>http://t.example/m1</link></item>"
             "<item><title>Two</title><link>http://t.example/m2</link></item>\n",
       "Cut",
       {{"One", "http://t.example/m1"}, {"Two", "http://t.example/m2"}}},
      {"a default namespace on rss",
       "<rss xmlns=\"http://backend.userland.com/rss2\" "
       "xmlns:itunes=\"http://www.itunes.com/DTDs/Podcast-1.0.dtd\" version=\"2.0\"><channel><title>Userland"
       "</title><item><title>U1</title><link>http://t.example/n1</link><itunes:summary>S</itunes:summary>"
       "</item></channel></rss>",
       "Userland",
       {{"U1", "http://t.example/n1"}}},
      {"xhtml titles",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title type=\"xhtml\"><div "
       "xmlns=\"http://www.w3.org/1999/xhtml\">Example <b>Atom</b></div></title><entry><title type=\"xhtml\">\n "
       "<div xmlns=\"http://www.w3.org/1999/xhtml\">Entry <i>one</i></div>\n</title>"
       "<link href=\"http://t.example/x1\"/></entry></feed>",
       "Example Atom",
       {{"Entry one", "http://t.example/x1"}}},
      {"an entity of its own, within bounds",
       "<!DOCTYPE rss [<!ENTITY site \"Site\">]>" + rss +
           "&site; news</title><item><title>On &site;</title><link>http://t.example/e1</link></item>"
           "</channel></rss>",
       "Site news",
       {{"On Site", "http://t.example/e1"}}},
  };
  cv::testing::LoopbackServer s;
  s.server.Get(R"(/feed/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(cases[std::stoul(req.matches[1])].body, "application/xml; charset=utf-8");
  });
  s.start();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto feed = ok("add_feed", {{"input", {{"url", s.url("/feed/" + std::to_string(i))}}}});
    // Without a feed there is no id to look up; the rest of this case is skipped and the remaining
    // ones still run.
    if (feed.is_null()) continue;
    EXPECT_EQ(feed["title"], c.feed_title) << c.name;
    EXPECT_EQ(feed["last_fetch_error"], nullptr) << c.name;
    auto stored = articles(std::stoll(feed["id"].get<std::string>()));
    // The sizes must agree before the loop indexes both lists. Items are compared by position, so
    // their order is checked along with their text.
    ASSERT_EQ(stored.size(), c.items.size()) << c.name;
    for (size_t k = 0; k < stored.size(); ++k) {
      EXPECT_EQ(stored[k].title, c.items[k].first) << c.name;
      EXPECT_EQ(stored[k].url, c.items[k].second) << c.name;
    }
  }
}

// A feed that turns into a document refused as it is read is a failed refresh, recorded on the
// feed, not an error that leaves it looking healthy.
TEST_F(FeedFixture, RefreshRecordsADocumentRefusedAsItIsRead) {
  // 600 is above the limit of 512 that the error names. The names are all different because a
  // repeated attribute would make the document ill-formed for another reason.
  std::string attrs;
  for (int i = 0; i < 600; ++i) attrs += " a" + std::to_string(i) + "=\"\"";
  // The handler reads this flag on each request, so one address serves a good document first and a
  // flooded one after the subscription.
  bool flood = false;
  cv::testing::LoopbackServer s;
  s.server.Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<rss version=\"2.0\"><channel><title>T</title><item" + (flood ? attrs : std::string()) +
                        "><link>http://t.example/1</link></item></channel></rss>",
                    "application/rss+xml");
  });
  s.start();
  auto feed = ok("add_feed", {{"input", {{"url", s.url("/feed")}}}});
  ASSERT_FALSE(feed.is_null());
  flood = true;
  // The failure is reported twice: to the caller of the command here, and in the feed's own
  // last_fetch_error below. The feed itself stays subscribed.
  std::string e = err("refresh_feed", {{"id", feed["id"]}});
  EXPECT_NE(e.find("more than 512 attributes"), std::string::npos) << e;
  auto list = ok("get_feeds", nlohmann::json::object());
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0]["last_fetch_error"].is_string()) << list[0];
  EXPECT_NE(list[0]["last_fetch_error"].get<std::string>().find("more than 512 attributes"), std::string::npos);
}

// Documents that would cost seconds and gigabytes to read are refused, with the reason.
TEST_F(FeedFixture, RefusesEntityBombsAndAttributeFloods) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The entity is 1,000 characters long and a reference to it takes five, so 200 references turn
  // 1,000 bytes of title into 200,000. In the nested case b holds 100 times a, which is 100,000
  // characters, and 20 references to b make 2,000,000.
  const std::string bomb = "<!DOCTYPE rss [<!ENTITY big \"" + std::string(1000, 'x') + "\">]>";
  // The 5,000 attributes are written in the tag itself. The 2,000 defaults are only declared, but
  // 50 items that write none of them would still receive 100,000 between them.
  std::string many_attributes, defaults;
  for (int i = 0; i < 5000; ++i) many_attributes += " a" + std::to_string(i) + "=\"\"";
  for (int i = 0; i < 2000; ++i) defaults += "<!ATTLIST item d" + std::to_string(i) + " CDATA \"x\">";
  const std::string flood = "<rss version=\"2.0\"><channel><title>T</title><item" + many_attributes +
                            "><link>http://t.example/1</link></item></channel></rss>";
  const std::string item = "<item><link>http://t.example/1</link></item>";
  struct Case {
    std::string name, body, error;
  };
  // Several cases aim at a count that could lose its place. The quote opened in the title's tag
  // finds its partner only in "it's", after the flood, so a reader that trusted quotes would skip
  // the very item to be counted. In the last case &#60; stands for <, so the ATTLIST declaration
  // exists only once %d; is expanded, and a plain search of the text for "<!ATTLIST" would not
  // find it.
  const std::vector<Case> cases = {
      {"an entity named many times in a title",
       bomb + "<rss version=\"2.0\"><channel><title>" + repeat("&big;", 200) +
           "</title><item><link>http://t.example/1</link></item></channel></rss>",
       "Failed to parse feed: its entities expand to more than"},
      {"an entity named many times in an attribute",
       bomb + "<rss version=\"2.0\"><channel><title>T</title><item><link>http://t.example/1</link><enclosure url=\"" +
           repeat("&big;", 200) + "\"/></item></channel></rss>",
       "Failed to parse feed: its entities expand to more than"},
      {"entities nested in entities",
       "<!DOCTYPE rss [<!ENTITY a \"" + std::string(1000, 'x') + "\"><!ENTITY b \"" + repeat("&a;", 100) +
           "\">]><rss version=\"2.0\"><channel><title>" + repeat("&b;", 20) +
           "</title><item><link>http://t.example/1</link></item></channel></rss>",
       "Failed to parse feed: its entities expand to more than"},
      {"an element with thousands of attributes",
       "<rss version=\"2.0\"><channel><title>T</title><item" + many_attributes +
           "><link>http://t.example/1</link></item></channel></rss>",
       "Failed to parse feed: an element has more than 512 attributes"},
      // A stray quote before the flood neither ends the count nor hides the tags after it.
      {"a stray apostrophe before them",
       "<!DOCTYPE rss [ <!-- don't --> ]><rss version=\"2.0\"><channel><title a='>T</title><item" +
           many_attributes + "><link>http://t.example/1</link></item><description>it's</description></channel></rss>",
       "Failed to parse feed: an element has more than 512 attributes"},
      // A literal of the DTD is text: what looks like a comment, an instruction or a CDATA section
      // in it opens none, and hides nothing after it.
      {"a comment opener in an entity's value",
       "<!DOCTYPE rss [<!ENTITY e \"x><!--\">]>" + flood, "Failed to parse feed: an element has more than 512 attributes"},
      {"an instruction opener in an entity's value",
       "<!DOCTYPE rss [<!ENTITY e 'x><?'>]>" + flood, "Failed to parse feed: an element has more than 512 attributes"},
      {"a CDATA opener in an entity's value",
       "<!DOCTYPE rss [<!ENTITY e \"<![CDATA[\">]>" + flood,
       "Failed to parse feed: an element has more than 512 attributes"},
      // The parser ends a section at a character XML does not allow and reads on as markup; so
      // does the mending, which drops the character ("]]\x01>" becomes "]]>").
      {"a flood after a control character in a CDATA section",
       "<rss version=\"2.0\"><channel><title>T</title><description><![CDATA[x\x01</description><item" +
           many_attributes + "><link>http://t.example/1</link></item>]]></description></channel></rss>",
       "Failed to parse feed: an element has more than 512 attributes"},
      {"a flood after a CDATA end written with a control character",
       "<rss version=\"2.0\"><channel><title>T</title><![CDATA[x]]\x01><item" + many_attributes +
           "><link>http://t.example/1</link></item></channel></rss>",
       "Failed to parse feed: an element has more than 512 attributes"},
      // Declared defaults are attributes of every tag of the element, however few the tags carry.
      {"attribute defaults declared in the DTD",
       "<!DOCTYPE rss [" + defaults + "]><rss version=\"2.0\"><channel><title>T</title>" + repeat(item, 50) +
           "</channel></rss>",
       "Failed to parse feed: its document type declares attribute lists"},
      {"a declaration written with character references in a parameter entity",
       "<!DOCTYPE rss [<!ENTITY % d \"&#60;!ATTLIST item a CDATA 'x'>\"> %d;]><rss version=\"2.0\"><channel>"
       "<title>T</title>" + item + "</channel></rss>",
       "Failed to parse feed: its document type declares attribute lists"},
  };
  cv::testing::LoopbackServer s;
  s.server.Get(R"(/feed/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(cases[std::stoul(req.matches[1])].body, "application/xml; charset=utf-8");
  });
  s.start();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string e = err("add_feed", {{"input", {{"url", s.url("/feed/" + std::to_string(i))}}}});
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // error begins with the expected text; details may follow it.
    EXPECT_EQ(e.rfind(cases[i].error, 0), 0u) << cases[i].name << ": " << e;
  }
  EXPECT_EQ(ok("get_feeds", nlohmann::json::object()).size(), 0u) << "nothing is subscribed";
}

// Sections left open, or ended early by a character the parser refuses, hide no tags from the
// count of attributes, and are no reason to search the rest of the document again at each one:
// 4 MB of them before a flood took minutes to refuse. What a refusal costs follows the size of
// the document: sixteen times the bytes take no more than four times sixteen times as long (a
// search again at each section takes 256 times as long).
TEST_F(FeedFixture, RefusesAFloodAfterManySectionsLeftOpenPromptly) {
  // The size here is given in bytes, not in repetitions. Whole pieces are appended until it is
  // reached, so the text may run over by part of a piece.
  auto repeat = [](const std::string& s, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += s;
    return out;
  };
  // The large documents hold 4 MiB of sections and the small ones 256 KiB. With the six bytes of
  // "<!-- >" that is about 699,000 openers in the large one.
  const std::size_t kBytes = 4 << 20, kScale = 16;
  std::string flood = "<item";
  for (int i = 0; i < 600; ++i) flood += " a" + std::to_string(i) + "=\"\"";
  flood += ">";
  struct Case {
    std::string name, body, error;
  };
  const std::string attributes = "Failed to parse feed: an element has more than 512 attributes";
  // libxml2 itself reports each "--" of a comment at a cost that grows with the text before it.
  const std::string hyphens = "Failed to parse feed: a comment holds \"--\"";
  // "-- >" with a blank does not close a comment, so the first one stays open and the next opener
  // puts a "--" inside it, which XML forbids. That is why a document without a flood is refused as
  // well. The instructions hold no "--", so there it has to be the attribute count that finds the
  // flood behind them.
  auto cases_of = [&](std::size_t bytes) {
    return std::vector<Case>{
        {"comments never closed", "<rss>" + repeat("<!-- >", bytes) + flood, hyphens},
        {"comments never closed, no flood", "<rss>" + repeat("<!-- >", bytes), hyphens},
        {"comments never closed in the DTD", "<!DOCTYPE rss [" + repeat("<!-- >", bytes), hyphens},
        {"instructions never closed", "<rss>" + repeat("<? >", bytes) + flood, attributes},
        {"comments a control character ends, closed at the end",
         "<rss>" + repeat("<!--\x01>", bytes) + flood + "-->", hyphens},
    };
  };
  // Both sets are built before any timing starts, so the cost of making megabytes of text stays
  // out of the ratio.
  const std::vector<Case> cases = cases_of(kBytes), smaller = cases_of(kBytes / kScale);
  cv::testing::LoopbackServer s;
  s.server.Get(R"(/(feed|smaller)/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // Both vectors are const and of one type, so the choice yields a reference and copies neither
    // of them.
    res.set_content((req.matches[1] == "feed" ? cases : smaller)[std::stoul(req.matches[2])].body,
                    "application/xml; charset=utf-8");
  });
  s.start();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string e;
    // The large document is measured against the small one, with the same limit that is checked
    // below. A refused document subscribes nothing, so either call can be repeated without the
    // address being taken. Only the error of the large one is kept.
    const double ratio = cv::testing::times_as_long(
        [&] { e = err("add_feed", {{"input", {{"url", s.url("/feed/" + std::to_string(i))}}}}); },
        [&] { (void)err("add_feed", {{"input", {{"url", s.url("/smaller/" + std::to_string(i))}}}}); }, 4.0 * kScale);
    EXPECT_LT(ratio, 4.0 * kScale) << cases[i].name;
    EXPECT_EQ(e.rfind(cases[i].error, 0), 0u) << cases[i].name << ": " << e.substr(0, 200);
  }
}

// A comment in a CDATA section is text, however many "--" it holds. A control character pasted
// into the section ends it early for the strict parse, which reads on past it as markup, so the
// comments there would cost that parse what the refusal of such comments saves; the document is
// ill-formed anyway and goes straight to the mending, which reads every item.
TEST_F(FeedFixture, CommentsInACdataSectionAControlCharacterBreaksAreText) {
  // The body sits in the CDATA section of the first item, and a second complete item follows.
  // Reading that second item shows that the reader found the true end of the section and went back
  // to markup.
  auto feed = [](const std::string& body) {
    return "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel>"
           "<title>Ads</title><item><title>One</title><link>http://t.example/1</link><content:encoded><![CDATA[" +
           body + "]]></content:encoded></item><item><title>Two</title><link>http://t.example/2</link>"
                  "<content:encoded><![CDATA[<p>Second.</p>]]></content:encoded></item></channel></rss>";
  };
  auto flood_of = [](std::size_t bytes) {
    std::string flood;
    while (flood.size() < bytes) flood += "<!-- >";
    return flood;
  };
  const std::size_t kFlood = 4u << 20, kScale = 16;
  const std::string flood = flood_of(kFlood);
  struct Case {
    std::string name, body;
  };
  // The first two cases put the comment on either side of the control character, because the
  // strict parse sees it as markup only when it comes after. The third puts the 4 MiB of unclosed
  // comments there, where each of them would be read as markup.
  const std::vector<Case> cases = {
      {"an ad slot past a pasted control character",
       "<p>Pasted\x0btext.</p><!---------- ad slot ----------><p>More.</p>"},
      {"the ad slot before it", "<p>Text.</p><!---------- ad slot ----------><p>Pasted\x0btext.</p>"},
      {"comments never closed past it", "<p>Pasted\x01text.</p>" + flood},
  };
  // The handler sends whatever this points to, so it has to be set before the first request. It
  // points at the caller's string without copying it, and the string must therefore last through
  // the refresh too.
  const std::string* body = nullptr;
  cv::testing::LoopbackServer s;
  s.server.Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed(*body), "application/rss+xml");
  });
  s.start();
  // All cases share one address, which can be subscribed to once, so the tables are emptied before
  // each subscription. This also lets the timing below run the same subscription again.
  auto add = [&](const std::string& text) {
    body = &text;
    sql([](cv::sqlite::Database& db) { db.exec_batch("DELETE FROM articles; DELETE FROM feeds;"); });
    return ok("add_feed", {{"input", {{"url", s.url("/feed")}}}});
  };
  // The comments past the character cost what their bytes do: sixteen times as many take no
  // more than four times sixteen times as long (read again at each one, 256 times).
  const std::string smaller = "<p>Pasted\x01text.</p>" + flood_of(kFlood / kScale);
  // The last case is the large flood, set against the same text with a sixteenth of the comments.
  // Unlike the refusals above, both are accepted, so the time covers mending and storing as well.
  const double ratio = cv::testing::times_as_long([&] { add(cases.back().body); }, [&] { add(smaller); }, 4.0 * kScale);
  EXPECT_LT(ratio, 4.0 * kScale) << cases.back().name;
  for (const Case& c : cases) {
    auto added = add(c.body);
    ASSERT_FALSE(added.is_null()) << c.name;
    EXPECT_EQ(added["title"], "Ads") << c.name;
    // The refresh reads the same document again. The mending must succeed the second time too, and
    // the count below shows that it adds no duplicates.
    EXPECT_EQ(ok("refresh_feed", {{"id", added["id"]}})["last_fetch_error"], nullptr) << c.name;
    auto stored = articles(std::stoll(added["id"].get<std::string>()));
    ASSERT_EQ(stored.size(), 2u) << c.name;
    EXPECT_EQ(stored[0].url, "http://t.example/1") << c.name;
    EXPECT_EQ(stored[1].url, "http://t.example/2") << c.name;
    EXPECT_EQ(stored[1].content_html, "<p>Second.</p>") << c.name;
    EXPECT_TRUE(stored[0].content_html == c.body) << c.name << ": " << stored[0].content_html.substr(0, 200);
  }
}

// A feed cut inside its last item (a dropped connection) stores the complete items only: the cut
// one, closed by the mending, would pass for whole, and the whole one would never replace it.
TEST_F(FeedFixture, AFeedCutInsideAnItemStoresOnlyTheCompleteOnes) {
  struct Case {
    std::string name, whole, cut_after;
    std::vector<std::string> urls;  // the complete items, then the one the cut falls in
  };
  const std::string rss = "<rss version=\"2.0\"><channel><title>Cut</title>";
  const std::vector<Case> cases = {
      {"RSS, inside a description",
       rss + "<item><title>One</title><link>http://t.example/r1</link><description>First.</description></item>"
             "<item><title>Two</title><link>http://t.example/r2</link>"
             "<description>The minister did not resign.</description></item></channel></rss>",
       "The minister did",
       {"http://t.example/r1", "http://t.example/r2"}},
      {"RSS, inside a link",
       rss + "<item><title>One</title><link>http://t.example/l1</link></item>"
             "<item><title>Two</title><link>http://t.example/article-2</link>"
             "<description>The minister did not resign.</description></item></channel></rss>",
       "<link>http://t.example/art",
       {"http://t.example/l1", "http://t.example/article-2"}},
      {"RSS 1.0, inside an item beside the channel",
       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
       "<channel><title>Cut</title></channel><item rdf:about=\"http://t.example/d1\"><title>One</title>"
       "<link>http://t.example/d1</link></item><item rdf:about=\"http://t.example/d2\"><title>Two</title>"
       "<link>http://t.example/d2</link><description>The minister did not resign.</description></item></rdf:RDF>",
       "The minister did",
       {"http://t.example/d1", "http://t.example/d2"}},
      {"Atom, inside a summary",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Cut</title><entry><title>One</title>"
       "<link href=\"http://t.example/a1\"/></entry><entry><title>Two</title><link href=\"http://t.example/a2\"/>"
       "<summary>The minister did not resign.</summary></entry></feed>",
       "The minister did",
       {"http://t.example/a1", "http://t.example/a2"}},
  };
  // The handler sends the current value, so the same address gives the cut document to the
  // subscription and the whole one to the refresh.
  std::string body;
  cv::testing::LoopbackServer s;
  s.server.Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/xml; charset=utf-8");
  });
  s.start();
  for (const Case& c : cases) {
    // The address is the same in every case, so the earlier feed has to go before it can be
    // subscribed to again.
    sql([](cv::sqlite::Database& db) { db.exec_batch("DELETE FROM articles; DELETE FROM feeds;"); });
    // The position must be checked before it is used: adding to npos would wrap round and cut the
    // document at an unrelated place.
    std::size_t at = c.whole.find(c.cut_after);
    ASSERT_NE(at, std::string::npos) << c.name;
    body = c.whole.substr(0, at + c.cut_after.size());
    auto feed = ok("add_feed", {{"input", {{"url", s.url("/feed")}}}});
    ASSERT_FALSE(feed.is_null()) << c.name;
    const std::int64_t id = std::stoll(feed["id"].get<std::string>());
    auto stored = articles(id);
    // Of two items only the first is complete, so one is stored. A cut document still counts as a
    // successful subscription.
    ASSERT_EQ(stored.size(), c.urls.size() - 1) << c.name;
    for (std::size_t k = 0; k + 1 < c.urls.size(); ++k) EXPECT_EQ(stored[k].url, c.urls[k]) << c.name;

    // The connection now delivers everything. The refresh has to add the item left out before and
    // recognise the one already stored, which takes the count from one to two.
    body = c.whole;
    EXPECT_EQ(ok("refresh_feed", {{"id", feed["id"]}})["last_fetch_error"], nullptr) << c.name;
    stored = articles(id);
    ASSERT_EQ(stored.size(), c.urls.size()) << c.name;
    for (std::size_t k = 0; k < c.urls.size(); ++k) EXPECT_EQ(stored[k].url, c.urls[k]) << c.name;
    // The full sentence must be there. Had the cut item been stored, its summary would read "The
    // minister did", the opposite of what the feed says, and the refresh would have taken the item
    // as known.
    EXPECT_EQ(stored.back().title, "Two") << c.name;
    EXPECT_EQ(stored.back().summary, "The minister did not resign.") << c.name;
  }
}

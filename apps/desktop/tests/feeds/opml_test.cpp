/*
 * Drives the OPML code from plain parsing and writing up to the export and import commands, which
 * are called by name as the app would call them. The parser and writer tests are pure text in,
 * values out. The command tests build an OpmlState, which joins an in-memory database, a recording
 * shell and a runtime, and then check three places: the JSON reply, the events or dialogs the
 * shell recorded, and the rows left in the database. Import tests also need an HTTP client set on
 * the state and a loopback server that has its handlers registered and is started before its
 * addresses go into the document.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <tuple>

#include "app/db.hpp"
#include "cv_id/cv_id.hpp"
#include "feeds/opml.hpp"
#include "formats/error.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/seconds_to_run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_shell.hpp"

using cv::opml::OpmlFeedRow;
using cv::opml::OpmlOutline;
using cv::opml::parse_opml;

namespace {

// The header declares ISO-8859-1 while the bodies passed in are UTF-8, so each use also relies on
// the parser ignoring the declared encoding. Decoding by the declaration would garble the
// non-ASCII case below.
std::string doc(std::string_view body) {
  return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<opml version=\"2.0\"><head/><body>") +
         std::string(body) + "</body></opml>";
}

}  // namespace

// Each expected outline is title, feed address, site address. The last is nullopt when htmlUrl is
// absent or unusable and "" when it is present but empty; import depends on that difference.
TEST(OpmlParse, ReadsOutlinesAsTheListsOfOtherReadersWriteThem) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<OpmlOutline> want;
  };
  // Titles come from text, then title, then "Untitled", and the choice goes by presence: an empty
  // text still beats a filled title. The tree is flattened in document order, so "Folder", having
  // no address, vanishes while its children stay, and "F2", having one, is listed before its
  // child. Numeric references become UTF-8, as &#x4E2D; gives the bytes E4 B8 AD, while &#0; is
  // left as written.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"no outlines", doc(""), {}},
      {"title before text", doc(R"(<outline title="A" text="B" xmlUrl="u"/>)"), {{"B", "u", std::nullopt}}},
      {"text before title", doc(R"(<outline text="B" title="A" xmlUrl="u"/>)"), {{"B", "u", std::nullopt}}},
      {"neither", doc(R"(<outline xmlUrl="u" htmlUrl=""/>)"), {{"Untitled", "u", ""}}},
      {"empty text", doc(R"(<outline text="" title="A" xmlUrl="u"/>)"), {{"", "u", std::nullopt}}},
      {"duplicate text keeps the first", doc(R"(<outline text="1" text="2" xmlUrl="u"/>)"), {{"1", "u", std::nullopt}}},
      {"unquoted attribute skipped",
       doc(R"(<outline text=bad title='T' xmlUrl="u" htmlUrl=http://h/ />)"), {{"T", "u", std::nullopt}}},
      {"attribute without value skipped", doc(R"(<outline checked text="T" xmlUrl="u"/>)"), {{"T", "u", std::nullopt}}},
      {"folders and nesting",
       doc(R"(<outline text="Folder"><outline text="a" xmlUrl="ua"/><outline text="b" xmlUrl="ub"></outline></outline>)"
           R"(<outline text="F2" xmlUrl="uf"><outline text="c" xmlUrl="uc"/></outline>)"),
       {{"a", "ua", std::nullopt}, {"b", "ub", std::nullopt}, {"F2", "uf", std::nullopt}, {"c", "uc", std::nullopt}}},
      {"entities and references",
       doc(R"(<outline text="&lt;A&amp;B&gt; &quot;q&quot; &apos;s&apos; &#233;&#x4E2D;" xmlUrl="http://x/?a=1&amp;b=2"/>)"),
       {{"<A&B> \"q\" 's' \xC3\xA9\xE4\xB8\xAD", "http://x/?a=1&b=2", std::nullopt}}},
      {"unknown entity and bare ampersand kept",
       doc(R"(<outline text="a&nbsp;b" xmlUrl="http://x/?a=1&b=2&#0;"/>)"), {{"a&nbsp;b", "http://x/?a=1&b=2&#0;", std::nullopt}}},
      {"non-ASCII titles, declared encoding ignored, BOM skipped",
       "\xEF\xBB\xBF" + doc("<outline text=\"\xE6\x96\xB0\xE9\x97\xBB\" xmlUrl=\"u\"/>"),
       {{"\xE6\x96\xB0\xE9\x97\xBB", "u", std::nullopt}}},
      {"prefixed, upper-case and head outlines",
       "<opml><head><outline text=\"h\" xmlUrl=\"uh\"/></head><body><x:outline text=\"p\" xmlUrl=\"up\"/>"
       "<Outline text=\"c\" xmlUrl=\"uc\"/></body></opml>",
       {{"h", "uh", std::nullopt}}},
      {"comments, CDATA, doctype, PIs passed over",
       "<!DOCTYPE opml [<!ENTITY x \"<outline>\">]><opml><!-- <outline xmlUrl=\"no\"/> --><body>"
       "<![CDATA[<outline xmlUrl=\"no\"/>]]><?pi <outline?><outline text=\"y\" xmlUrl=\"u\"/></body></opml>",
       {{"y", "u", std::nullopt}}},
      {"empty or blank xmlUrl is not a feed",
       doc(R"(<outline text="e" xmlUrl=""/><outline text="b" xmlUrl="  "/><outline text="ok" xmlUrl="u"/>)"),
       {{"ok", "u", std::nullopt}}},
      {"unclosed elements at the end are tolerated", "<opml><body><outline text=\"t\" xmlUrl=\"u\">",
       {{"t", "u", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole vector is compared, so an extra outline or a changed order fails as surely as a
    // wrong title.
    EXPECT_EQ(parse_opml(c.input), c.want);
  }
}

// The parser gives everything or throws; outlines read before the break are not handed back. The
// boundary with the tolerant cases above is fine: an element still open at the end of the text is
// accepted, but an unclosed comment or start tag is not.
TEST(OpmlParse, BrokenDocumentsFailAsAWhole) {
  // The first input holds a complete, readable outline ahead of the wrong end tag, so it shows
  // that good content does not rescue a broken document.
  const std::vector<std::string> inputs = {
      doc(R"(<outline text="a" xmlUrl="ua"/></bdy>)"),
      "<opml></body></opml>",
      "</opml>",
      doc(R"(<outline text="a" xmlUrl="ua")"),
      "<opml><!-- never closed",
      "<opml>< outline/></opml>",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    try {
      parse_opml(in);
      // Reached only if the parser returned normally; without it an accepted broken document would
      // pass unnoticed, since the check on the message sits in the catch.
      ADD_FAILURE() << "no error";
    } catch (const cv::Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("XML parse error: ")) << e.what();
    }
  }
  try {
    parse_opml("<opml><body></bdy></opml>");
  } catch (const cv::Error& e) {
    // The offset is zero-based and points at the start of the wrong tag: "<opml>" and "<body>" are
    // six bytes each, so "</bdy>" begins at byte 12.
    EXPECT_STREQ(e.what(), "XML parse error: mismatched end tag: expected </body>, found </bdy> at byte 12");
  }
}

TEST(OpmlWrite, ExactLinesAndEscaping) {
  // Escaping does not look for entities already there: "&amp;" becomes "&amp;amp;". It must
  // therefore be applied exactly once to raw text.
  EXPECT_EQ(cv::opml::escape_xml("&<\"'> &amp;\n"), "&amp;&lt;&quot;&apos;&gt; &amp;amp;\n");
  // The length 9 is needed because the text contains a NUL, at which a plain literal would end.
  // The literal is split after \x01 because the hex escape would otherwise take in the following
  // b. Of the control characters only tab and carriage return survive here; \x01, \x1f and the NUL
  // are dropped.
  EXPECT_EQ(cv::opml::escape_xml(std::string("a\x01" "b\x1f\tc\r\0d", 9)), "ab\tc\rd");

  // The date is an argument of the writer, which is what makes an exact comparison of the whole
  // document possible.
  const std::string date = "Thu, 7 May 2026 09:05:03 +0800";
  EXPECT_EQ(cv::opml::write_opml_document({}, date),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<opml version=\"2.0\">\n"
            "  <head>\n"
            "    <title>Corvella Subscriptions</title>\n"
            "    <dateCreated>Thu, 7 May 2026 09:05:03 +0800</dateCreated>\n"
            "  </head>\n"
            "  <body>\n"
            "  </body>\n"
            "</opml>");

  // The first row has no site address. The writer still emits htmlUrl="" for it, so nullopt comes
  // back as "" when the text is parsed again.
  std::vector<OpmlFeedRow> rows = {{"&<\"'", "http://x/?a=1&b=2", std::nullopt},
                                   {"\xE6\x96\xB0", "http://y/", "http://site/"}};
  std::string text = cv::opml::write_opml_document(rows, date);
  // The newlines at both ends of the searched text pin the indentation and the end of the line as
  // well as the attributes and their order.
  EXPECT_NE(text.find("\n    <outline type=\"rss\" text=\"&amp;&lt;&quot;&apos;\" title=\"&amp;&lt;&quot;&apos;\" "
                      "xmlUrl=\"http://x/?a=1&amp;b=2\" htmlUrl=\"\" />\n"),
            std::string::npos);

  // What we write reads back to the same feeds.
  EXPECT_EQ(parse_opml(text), (std::vector<OpmlOutline>{{"&<\"'", "http://x/?a=1&b=2", ""},
                                                        {"\xE6\x96\xB0", "http://y/", "http://site/"}}));
}

namespace {

// The state keeps plain pointers to the shell and the runtime beside it. Both are declared before
// it, so they are destroyed after it; moving the state up, or copying the struct, would leave
// pointers to the wrong or to dead objects.
struct OpmlState {
  cv::testing::RecordingShell shell;
  cv::rt::Runtime runtime{4, 2};
  cv::AppState state;
  OpmlState() {
    cv_id::init_global(1);
    // Each fixture gets its own empty database, so feeds from one test cannot be seen by another.
    // The schema has to be applied before the connection is moved into the shared Db.
    auto conn = cv::sqlite::Database::open_memory();
    cv::db::apply_schema(conn);
    state.db = std::make_shared<cv::Db>(std::move(conn));
    state.shell = &shell;
    state.runtime = &runtime;
  }
  // Inserts the row directly, without the import's duplicate check or fetch. Each row also gets
  // the custom title 'Custom', which lets the export test tell a feed's own title from the one a
  // user gave it.
  void add_feed(std::int64_t id, const std::string& title, const std::string& url,
                std::optional<std::string> site = std::nullopt) {
    state.db->with([&](cv::sqlite::Database& db) {
      db.execute("INSERT INTO feeds (id, title, url, site_url, custom_title) VALUES (?1, ?2, ?3, ?4, 'Custom')", id,
                 title, url, site);
    });
  }
};

}  // namespace

TEST(OpmlExport, OrdersByOwnTitleBytesAndCountsFeeds) {
  OpmlState s;
  auto empty = cv::testing::call(s.state, "export_opml");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value["count"], 0);
  std::string empty_text = empty.value["content"];
  // An empty export is the nine-line document of the writer test, and its last line has no
  // newline, which leaves 8.
  EXPECT_EQ(std::count(empty_text.begin(), empty_text.end(), '\n'), 8);

  // Neither the insertion order (b, B, a) nor an order that ignores case (a first) gives the
  // expected result. By bytes, B is 0x42, a is 0x61 and b is 0x62, so the export must list B, a,
  // b.
  s.add_feed(1, "b", "http://b/");
  s.add_feed(2, "B", "http://B/", "http://site-B/");
  s.add_feed(3, "a", "http://a/?x=1&y=2");
  auto r = cv::testing::call(s.state, "export_opml");
  ASSERT_TRUE(r.ok);
  // Checks key order in the reply, which holds only as long as it is built as an ordered JSON
  // object with the content put in first.
  EXPECT_EQ(r.value.begin().key(), "content");
  EXPECT_EQ(r.value["count"], 3);
  std::string text = r.value["content"];
  EXPECT_LT(text.find("text=\"B\""), text.find("text=\"a\""));
  EXPECT_LT(text.find("text=\"a\""), text.find("text=\"b\""));
  EXPECT_EQ(text.find("Custom"), std::string::npos);
  EXPECT_EQ(parse_opml(text), (std::vector<OpmlOutline>{{"B", "http://B/", "http://site-B/"},
                                                        {"a", "http://a/?x=1&y=2", ""},
                                                        {"b", "http://b/", ""}}));
}

TEST(OpmlExport, ToFileWritesChosenPathOrAnswersCancel) {
  OpmlState s;
  cv::testing::TempDir dir;
  for (int i = 0; i < 12; ++i) s.add_feed(i + 1, "f" + std::to_string(i), "http://f/" + std::to_string(i));

  // No answer has been given to the dialog yet, which stands for the user cancelling. That is a
  // success with a null path, and the count still tells how many feeds would have been written.
  auto cancelled = cv::testing::call(s.state, "export_opml_to_file");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value.dump(), R"({"path":null,"count":12})");
  // An ASSERT rather than an EXPECT, because the next lines index the recorded dialogs and would
  // read past the end of an empty list.
  ASSERT_EQ(s.shell.dialogs.size(), 1u);
  EXPECT_EQ(s.shell.dialogs[0].default_name, "rss-feeds.opml");
  ASSERT_EQ(s.shell.dialogs[0].filters.size(), 1u);
  EXPECT_EQ(s.shell.dialogs[0].filters[0].name, "OPML files");
  EXPECT_EQ(s.shell.dialogs[0].filters[0].extensions, (std::vector<std::string>{"opml", "xml"}));

  auto target = dir / "out.opml";
  {
    // The inner scope closes the stream, so the old content is on disk before the export replaces
    // it.
    std::ofstream old(target);
    old << "old content that is longer than nothing";
  }
  s.shell.dialog_answer = target;
  auto written = cv::testing::call(s.state, "export_opml_to_file");
  ASSERT_TRUE(written.ok) << written.value;
  EXPECT_EQ(written.value["path"], target.string());
  EXPECT_EQ(written.value["count"], 12);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // All twelve feeds must read back from the disk, and the file must begin with the XML
  // declaration, so nothing of the old text may remain in front.
  EXPECT_EQ(parse_opml(content).size(), 12u);
  EXPECT_TRUE(content.starts_with("<?xml"));
  // Only the target may be left in the folder, so an export that goes through a temporary file has
  // to leave none behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // The parent folder does not exist, so the write fails. The reply is then the error text itself,
  // a plain string ending in the system's message, and not an object with a path.
  s.shell.dialog_answer = dir / "missing-folder" / "out.opml";
  auto failed = cv::testing::call(s.state, "export_opml_to_file");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "Failed to write file: No such file or directory");
}

TEST(OpmlExport, PoisonedLockIsReported) {
  OpmlState s;
  // An exception leaving the callback reaches the caller unchanged but also poisons the lock.
  // Later users of the same Db are refused, and the command must pass that on as an error reply
  // instead of throwing.
  EXPECT_THROW(s.state.db->with([](cv::sqlite::Database&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto r = cv::testing::call(s.state, "export_opml");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, cv::kPoisonedLock);
}

TEST(OpmlImport, AddsNewFeedsFetchesThemAndEmitsOneEventEach) {
  OpmlState s;
  // The fixture leaves the HTTP client unset, so each test that imports has to supply one before
  // calling the command.
  s.state.http_client = std::make_shared<cv::http::Client>();
  cv::testing::LoopbackServer server;
  // Each connection is closed after one request, so idle kept-alive connections do not hold the
  // server's worker threads while other feeds wait to be fetched.
  server.server.set_keep_alive_max_count(1);
  // The number from the address is repeated in the title, link and item, so a stored row shows
  // which page it was filled from.
  server.server.Get(R"(/feed/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string n = req.matches[1];
    res.set_content("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Own " + n +
                        "</title><link>http://site/" + n + "</link><item><title>Item " + n +
                        "</title><link>http://site/" + n + "/item</link><description>d</description></item></channel></rss>",
                    "application/rss+xml");
  });
  server.server.Get("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.start();

  std::string body;
  // Feeds 0 to 2 are already in the table and 3 to 8 are new. With "Down" that makes 7 added; the
  // three old ones and "Again" make 4 skipped, 11 outlines in all.
  for (int i = 0; i < 9; ++i) {
    std::string url = server.url("/feed/" + std::to_string(i));
    if (i < 3) s.add_feed(100 + i, "Old", url);
    // Three kinds of site address: absent for feed 3, present but empty for feed 4, and filled for
    // the others. The row checks further down show what each becomes after the fetch.
    std::string html = i == 3 ? "" : i == 4 ? " htmlUrl=\"\"" : " htmlUrl=\"http://doc/" + std::to_string(i) + "\"";
    body += "<outline text=\"Doc " + std::to_string(i) + "\" xmlUrl=\"" + url + "\"" + html + "/>";
  }
  // This feed answers with status 500. It still counts as added, because its row is stored and the
  // failed fetch is noted on that row, so "failed" stays empty in the reply.
  body += "<outline text=\"Down\" xmlUrl=\"" + server.url("/down") + "\"/>";
  // Repeats feed 5 within the same document under another title. The address alone decides, and
  // the check must see rows added earlier in this very import.
  body += "<outline text=\"Again\" xmlUrl=\"" + server.url("/feed/5") + "\"/>";
  auto r = cv::testing::call(s.state, "import_opml", {{"input", {{"content", doc(body)}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["added"].size(), 7u);
  EXPECT_EQ(r.value["added"][0], "Doc 3 (" + server.url("/feed/3") + ")");
  EXPECT_EQ(r.value["failed"], nlohmann::ordered_json::array());
  ASSERT_EQ(r.value["skipped"].size(), 4u);
  EXPECT_EQ(r.value["skipped"][0], "Doc 0 (" + server.url("/feed/0") + ") - already exists");
  EXPECT_EQ(r.value["skipped"][3], "Again (" + server.url("/feed/5") + ") - already exists");

  // The events are read right after the call returns, so the command must not answer before its
  // fetches have ended.
  auto events = s.shell.events();
  ASSERT_EQ(events.size(), 7u);
  // The fetches may end in any order, so the progress numbers are gathered in a set instead of
  // being compared one by one.
  std::set<int> counts;
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "feed:imported");
    EXPECT_EQ(payload.dump().substr(0, 10), "{\"title\":\"");  // keys keep their order
    // The total is the number of outlines in the document, 9 + 2, skipped ones included. The
    // running count therefore stops at 7 of 11.
    EXPECT_EQ(payload["total_feeds"], 11);
    counts.insert(payload["total_imported"].get<int>());
    // Events carry the title from the document, not the "Own" title that the fetch puts in the
    // row.
    EXPECT_TRUE(payload["title"].get<std::string>().starts_with("Doc ") || payload["title"] == "Down");
  }
  // Each event counts the tasks ended so far, so together they run 1..7.
  EXPECT_EQ(counts, (std::set<int>{1, 2, 3, 4, 5, 6, 7}));

  s.state.db->with([&](cv::sqlite::Database& db) {
    auto row = [&](const std::string& path) {
      return db.query_row(
          "SELECT title, site_url, last_fetch_error, last_fetched_at IS NOT NULL, "
          "(SELECT COUNT(*) FROM articles WHERE feed_id = feeds.id) FROM feeds WHERE url = ?1",
          [](cv::sqlite::Statement& st) {
            return std::make_tuple(st.get_text(0), st.get_opt_text(1), st.get_opt_text(2), st.get_bool(3), st.get_int64(4));
          },
          server.url(path));
    };
    // A successful fetch replaces the title, and as the outline had no htmlUrl the channel's link
    // fills the site address. No error is stored, the fetch time is set, and the one item became
    // one article.
    EXPECT_EQ(row("/feed/3"), std::make_tuple(std::string("Own 3"), std::optional<std::string>("http://site/3"),
                                              std::optional<std::string>(), true, std::int64_t{1}));
    // An htmlUrl that is present but empty counts as given: it stays "" and the channel's link
    // does not replace it. A filled one, as for feed 6, is kept too.
    EXPECT_EQ(std::get<1>(row("/feed/4")), "");
    EXPECT_EQ(std::get<1>(row("/feed/6")), "http://doc/6");
    auto down = row("/down");
    EXPECT_EQ(std::get<0>(down), "Down");
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(std::get<2>(down));
    EXPECT_TRUE(std::get<2>(down)->starts_with("Failed to fetch feed")) << *std::get<2>(down);
    // The fetch time stays null after a failed fetch, which sets apart a feed that was never read
    // from one that was.
    EXPECT_FALSE(std::get<3>(down));
    EXPECT_EQ(std::get<4>(row("/feed/0")), 0);  // already subscribed: left alone
  });

  // The same document again adds nothing and fetches nothing.
  auto again = cv::testing::call(s.state, "import_opml", {{"input", {{"content", doc(body)}}}});
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.value["added"].empty());
  // All 11 outlines are now known, "Down" too, because its row was kept although its fetch failed.
  // The event count stays at the 7 of the first import.
  EXPECT_EQ(again.value["skipped"].size(), 11u);
  EXPECT_EQ(s.shell.events().size(), 7u);

  // A document that does not parse fails the whole command, unlike a single bad feed, which leaves
  // the reply ok.
  auto broken = cv::testing::call(s.state, "import_opml", {{"input", {{"content", "<opml></x>"}}}});
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.value.get<std::string>().starts_with("XML parse error: "));
}

// A feed refused as it is read is recorded as failed and still counted in the progress events.
TEST(OpmlImport, RecordsAFeedRefusedAsItIsRead) {
  OpmlState s;
  s.state.http_client = std::make_shared<cv::http::Client>();
  std::string attrs;
  // The names a0 to a599 are all different, so the 600 attributes exceed the limit of 512 named in
  // the error without any being a repeat.
  for (int i = 0; i < 600; ++i) attrs += " a" + std::to_string(i) + "=\"\"";
  cv::testing::LoopbackServer server;
  // The handler uses the attribute text by reference, so that string has to be declared before the
  // server and outlive it.
  server.server.Get("/flood", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<rss version=\"2.0\"><channel><title>T</title><item" + attrs +
                        "><link>http://t.example/1</link></item></channel></rss>",
                    "application/rss+xml");
  });
  server.start();
  auto r = cv::testing::call(s.state, "import_opml",
                             {{"input", {{"content", doc("<outline text=\"Flood\" xmlUrl=\"" + server.url("/flood") + "\"/>")}}}});
  ASSERT_TRUE(r.ok) << r.value;
  auto events = s.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["total_imported"], 1);
  s.state.db->with([&](cv::sqlite::Database& db) {
    // The table holds a single row, so the query needs no condition. The feed was stored before it
    // was read, and the refusal is written to that row.
    auto error = db.query_row("SELECT last_fetch_error FROM feeds", [](cv::sqlite::Statement& st) { return st.get_opt_text(0); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("more than 512 attributes"), std::string::npos) << *error;
  });
}

// A duplicate check that fails as an unreadable page does (an I/O error, with which SQLite rolls
// back the whole transaction) ends the batch, which is then run again without one: the feeds of
// that batch are all added and fetched, none taken for one already subscribed. A check that
// fails and leaves the transaction open counts as "not there", as before.
TEST(OpmlImport, AFailedDuplicateCheckNeverInsertsOutsideTheBatch) {
  cv::testing::LoopbackServer server;
  server.server.Get(R"(/feed/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<rss version=\"2.0\"><channel><title>Own " + std::string(req.matches[1]) + "</title></channel></rss>",
                    "application/rss+xml");
  });
  server.start();
  // SQLite gets a pointer to this struct and changes the call count through it. The cases are
  // therefore walked by non-const reference and must outlive the state made in each round.
  struct Fault {
    int code;      // what the failing check answers
    int at_check;  // 1 for the first check of the import
    int calls = 0;
  };
  struct Case {
    const char* what;
    Fault fault;
  } cases[] = {
      {"I/O error at the first check", {SQLITE_IOERR_READ, 1}},
      {"I/O error at the third check", {SQLITE_IOERR_READ, 3}},
      {"plain error at the third check", {SQLITE_ERROR, 3}},
  };
  const int feeds = 5;
  std::string body;
  for (int i = 0; i < feeds; ++i)
    body += "<outline text=\"Doc " + std::to_string(i) + "\" xmlUrl=\"" + server.url("/feed/" + std::to_string(i)) + "\"/>";
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpmlState s;
    s.state.http_client = std::make_shared<cv::http::Client>();
    // The checks read `feeds`, here a view over the real rows whose reading fails once.
    s.state.db->with([&](cv::sqlite::Database& db) {
      // Having no arguments and being declared deterministic lets SQLite evaluate the function
      // once for a statement instead of once for each row. The count then follows the checks, and
      // the first check can fail even though the table is still empty.
      sqlite3_create_function_v2(
          db.handle(), "page_read", 0, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &c.fault,
          [](sqlite3_context* ctx, int, sqlite3_value**) {
            auto* f = static_cast<Fault*>(sqlite3_user_data(ctx));
            // The test is for equality, so the fault strikes once and the repeated run gets
            // through. With at_check 3, calls 1 and 2 answer 1, call 3 fails, and from call 4 on
            // the answer is 1 again, which keeps the view's rows visible.
            if (++f->calls == f->at_check) sqlite3_result_error_code(ctx, f->code);
            else sqlite3_result_int(ctx, 1);
          },
          nullptr, nullptr, nullptr);
      // A view cannot be written to directly, so the triggers pass inserts and updates on to the
      // real table. They carry only the columns named here; if the import starts to write another
      // one, it has to be added or its value is silently lost.
      db.exec_batch(R"SQL(
        ALTER TABLE feeds RENAME TO feed_rows;
        CREATE VIEW feeds AS SELECT * FROM feed_rows WHERE page_read();
        CREATE TRIGGER feeds_insert INSTEAD OF INSERT ON feeds BEGIN
          INSERT INTO feed_rows (id, title, url, site_url) VALUES (NEW.id, NEW.title, NEW.url, NEW.site_url);
        END;
        CREATE TRIGGER feeds_update INSTEAD OF UPDATE ON feeds BEGIN
          UPDATE feed_rows SET title = NEW.title, site_url = NEW.site_url, last_fetched_at = NEW.last_fetched_at,
                               last_fetch_error = NEW.last_fetch_error WHERE id = OLD.id;
        END)SQL");
    });
    auto r = cv::testing::call(s.state, "import_opml", {{"input", {{"content", doc(body)}}}});
    ASSERT_TRUE(r.ok) << r.value;
    // In the case of an I/O error at the third check, two feeds were already inserted and are
    // rolled back. The second run must add them again, yet the reply must list 5 and not 7, so
    // results gathered before the rollback have to be dropped.
    EXPECT_EQ(r.value["added"].size(), feeds) << r.value;
    EXPECT_EQ(r.value["skipped"], nlohmann::ordered_json::array());
    EXPECT_EQ(r.value["failed"], nlohmann::ordered_json::array());
    EXPECT_EQ(s.shell.events().size(), feeds);
    s.state.db->with([&](cv::sqlite::Database& db) {
      // Reads the real table, past the view and its counting function. The fetch time and the
      // "Own" title together show that each feed was both stored and fetched.
      EXPECT_EQ(db.query_row("SELECT COUNT(*) FROM feed_rows WHERE last_fetched_at IS NOT NULL AND title LIKE 'Own %'",
                             [](cv::sqlite::Statement& st) { return st.get_int64(0); }),
                feeds);
    });
  }
}

// An outline whose address is no web address is never stored, and is counted as what it is: not
// among the feeds already subscribed.
TEST(OpmlImport, CountsAddressesThatAreNotHttpAsInvalid) {
  OpmlState s;
  s.state.http_client = std::make_shared<cv::http::Client>();
  cv::testing::LoopbackServer server;
  server.server.Get("/feed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<rss version=\"2.0\"><channel><title>T</title></channel></rss>", "application/rss+xml");
  });
  server.start();
  // The last entry has no scheme at all; a relative address is refused in the same way as a
  // foreign scheme.
  const std::vector<std::string> refused = {"file:///etc/passwd", "gopher://host/1", "javascript:alert(1)",
                                            "ftp://host/feed.xml", "feed.xml"};
  std::string body = "<outline text=\"Ok\" xmlUrl=\"" + server.url("/feed") + "\"/>";
  for (const auto& url : refused) body += "<outline text=\"Bad\" xmlUrl=\"" + url + "\"/>";
  auto r = cv::testing::call(s.state, "import_opml", {{"input", {{"content", doc(body)}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["added"].size(), 1u);
  EXPECT_EQ(r.value["skipped"], nlohmann::ordered_json::array());
  ASSERT_EQ(r.value["invalid"].size(), refused.size());
  // The refused addresses are reported in document order, each with its title and the reason, in a
  // list of their own beside "added" and "skipped".
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(r.value["invalid"][i], "Bad (" + refused[i] + ") - not an http or https address");
  s.state.db->with([&](cv::sqlite::Database& db) {
    EXPECT_EQ(db.query_row("SELECT COUNT(*) FROM feeds", [](cv::sqlite::Statement& st) { return st.get_int64(0); }),
              1);
  });
}

// A start tag of a hundred thousand attributes is read in one pass: each name is checked against
// the names before it without going over them all again. A repeated name still loses to its first.
TEST(OpmlImport, AnOutlineOfVeryManyAttributesIsReadInOnePass) {
  OpmlState s;
  s.state.http_client = std::make_shared<cv::http::Client>();
  cv::testing::LoopbackServer server;
  server.server.Get("/feed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<rss version=\"2.0\"><channel><title></title></channel></rss>", "application/rss+xml");
  });
  server.start();
  const std::string url = server.url("/feed");
  // The small set has 160000 / 64 = 2500 attributes. Comparing two sizes on the same machine
  // avoids a fixed time limit that would depend on its speed.
  constexpr int kAttributes = 160000, kScale = 64;
  int count = kAttributes;
  // Reads the count by reference at the moment it is called, so cases_of has to set the count
  // before it builds its texts.
  auto many = [&count](auto attribute) {
    std::string out;
    for (int i = 0; i < count; ++i) out += attribute(i);
    return out;
  };
  struct Case {
    const char* name;
    std::string attributes;  // of the one outline
    std::string title;
  };
  // The useful attributes stand at different ends: a first text before many repeats, a text after
  // many dropped unquoted values, and an address whose second, different value comes after many
  // other names and must lose.
  auto cases_of = [&](int attributes) {
    count = attributes;
    return std::vector<Case>{
        {"distinct names", many([](int i) { return " a" + std::to_string(i) + "=\"\""; }) + " text=\"T\" xmlUrl=\"" + url + "\"",
         "T"},
        {"one name repeated", " text=\"first\"" + many([](int) { return std::string(" text=\"again\""); }) + " xmlUrl=\"" + url + "\"",
         "first"},
        {"unquoted values", many([](int i) { return " b" + std::to_string(i) + "=v"; }) + " xmlUrl=\"" + url + "\" text=\"U\"",
         "U"},
        {"address repeated after many", " xmlUrl=\"" + url + "\"" + many([](int i) { return " c" + std::to_string(i) + "=''"; }) +
                                            " xmlUrl=\"http://other/\" text=\"R\"",
         "R"},
    };
  };
  // Both sets share one counter, but each call finishes its strings before the next changes it.
  // They have the same order, so index i is the same shape at both sizes.
  const std::vector<Case> cases = cases_of(kAttributes), fewer = cases_of(kAttributes / kScale);
  // The table is emptied first because all cases use one address; otherwise each import after the
  // first would skip the feed as already subscribed and the timed runs would not do the same work.
  auto import = [&](const Case& c) {
    s.state.db->with([](cv::sqlite::Database& db) { db.execute("DELETE FROM feeds"); });
    return cv::testing::call(s.state, "import_opml", {{"input", {{"content", doc("<outline" + c.attributes + "/>")}}}});
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = import(c);
    ASSERT_TRUE(r.ok) << r.value;
    // The title shows which text attribute won and the address which xmlUrl did, so correctness is
    // checked before any time is measured.
    EXPECT_EQ(r.value["added"], nlohmann::ordered_json::array({c.title + " (" + url + ")"}));
    // 21 to 42 s when every name was compared with all the names before it: 64 times the
    // attributes took 4,096 times as long. Now no more than eight times 64 times as long (the
    // larger sets fall out of the caches, and a busy machine takes them from them sooner).
    const double ratio = cv::testing::times_as_long([&] { import(c); }, [&] { import(fewer[i]); }, 8.0 * kScale);
    std::printf("  %s: %.1f times the outline of a 64th of the attributes\n", c.name, ratio);
    // The limit is 8 * 64 = 512, an eighth of the 4,096 that comparing all pairs would give. Only
    // the size of the attributes is printed on failure, as the text itself runs to over a million
    // bytes.
    EXPECT_LT(ratio, 8.0 * kScale) << c.attributes.size() << " bytes of attributes";
  }
}

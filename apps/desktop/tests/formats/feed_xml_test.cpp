#include "formats/feed_xml.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "formats/error.hpp"
#include "support/feed_dump.hpp"

namespace {

using cv::testing::dump;

std::vector<std::string> fixture_documents() {
  std::vector<std::string> docs;
  for (const auto& e : std::filesystem::directory_iterator(std::string(CORVELLA_FIXTURES) + "/feeds")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    docs.push_back(ss.str());
  }
  return docs;
}

// Documents at the edges where libxml2's push and pull parsers, or the tree and the callbacks,
// could part ways.
const std::vector<std::string>& edge_documents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> d = {
        "<rss><channel><title>T\r\nx\ry</title><item><title><![CDATA[a\r\nb\rc\r]]></title>"
        "<link>http://x/1</link></item></channel></rss>",
        "\xEF\xBB\xBF<rss><channel><item><link>l</link></item></channel></rss>",
        "\xEF\xBB\xBF\xEF\xBB\xBF<rss><channel><item><link>l</link></item></channel></rss>",
        "<rss><channel><item><enclosure url=\"a&amp;b&#38;c&#x26;d&lt;&gt;&quot;&apos;&#60;\" "
        "type=\"t\r\ny\tz\"/></item></channel></rss>",
        "<rss><channel><item><enclosure x:url=\"1\" url=\"2\"/></item></channel></rss>",
        "<rss xmlns:x=\"u\"><channel><item><enclosure x:url=\"1\" url=\"2\"/></item></channel></rss>",
        "<rss><channel><item><itunes:summary>s</itunes:summary><itunes:subtitle>t</itunes:subtitle>"
        "</item></channel></rss>",
        "<rss xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><item><itunes:summary>"
        "s<b>bold</b><!--c-->x<?p q?></itunes:summary></item></channel></rss>",
        "<rss xmlns=\"http://purl.org/rss/1.0/\"><channel><item><title>t</title></item></channel></rss>",
        "<rss xmlns=\"http://other/\"><channel><item><title>t</title></item></channel></rss>",
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
        "<item><title>a</title></item><channel><title>c</title><item><title>b</title></item></channel>"
        "<item><title>c</title></item><channel><item><title>z</title></item></channel></rdf:RDF>",
        "<feed><title type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">x <b>y</b></div></title></feed>",
        "<feed><entry><title type=\"xhtml\"> <div xmlns=\"http://www.w3.org/1999/xhtml\">t</div> </title>"
        "<summary type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><p>s</p></div></summary>"
        "<content type=\"xhtml\"><p>no wrapper</p></content></entry></feed>",
        "<rss xmlns=\"http://backend.userland.com/rss2\" xmlns:i=\"http://www.itunes.com/DTDs/Podcast-1.0.DTD\">"
        "<channel><title>t</title><item><title>i</title><i:summary>s</i:summary><x:link xmlns:x=\"u\">no</x:link>"
        "</item></channel></rss>",
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>t</title><link href=\"h\"/>"
        "<link rel=\"self\" href=\"s\" type=\"x\"/><entry><title>a</title><title>b</title><author><x>1</x>"
        "<name>n1</name><name>n2</name></author><author/><published>p</published><published>q</published>"
        "<content src=\"s\"/></entry><entry><content src=\"\">x</content><content>y</content>"
        "<summary> </summary></entry></feed>",
        "<a:feed xmlns:a=\"http://www.w3.org/2005/Atom\"><a:title>t</a:title><a:entry><a:title>x</a:title>"
        "</a:entry></a:feed>",
        "<x:feed><title>t</title></x:feed>",
        "<rss><channel><title>a</title></channel></rss>junk",
        "<rss><channel><title>a</title></channel></rss><!-- ok -->\n",
        "<rss><channel><title>a&b</title></channel></rss>",
        "<rss><channel><title>a&nbsp;b</title></channel></rss>",
        "<!DOCTYPE rss [<!ENTITY e \"EE\">]><rss><channel><title>a&e;b</title></channel></rss>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><title>\xC3\xA9</title></channel></rss>",
        "<?xml version=\"1.1\"?><rss><channel><title>v</title></channel></rss>",
        "  <?xml version=\"1.0\"?><rss/>",
        "<rss><channel><title>]]></title></channel></rss>",
        "<rss><channel><title><![CDATA[]]></title><link><![CDATA[x]]><![CDATA[y]]></link></channel></rss>",
        "<rss><channel><title a=\"1\" a=\"2\">x</title></channel></rss>",
        "<rss xmlns:p=\"\"><channel><p:title>x</p:title></channel></rss>",
        "<rss><channel><title>\x01</title></channel></rss>",
        "<rss><channel><title><![CDATA[\xEF\xBF\xBE]]></title></channel></rss>",
        "<rss><channel><title><![CDATA[\xC1\xBF]]></title></channel></rss>",
        "<rss><channel><title>\x7F</title></channel></rss>",
        std::string("<rss><channel><title>a</title></channel></rss>\0tail", 52),
        "",
        "<",
        "<html><body>hi</body></html>",
    };
    for (int depth : {190, 199, 200, 201, 255, 256, 257}) {
      std::string s = "<rss><channel><item><title>";
      for (int i = 0; i < depth; ++i) s += "<x>";
      s += "t";
      for (int i = 0; i < depth; ++i) s += "</x>";
      d.push_back(s + "</title></item></channel></rss>");
    }
    return d;
  }();
  return docs;
}

}  // namespace

TEST(FeedXml, StreamingReaderGivesTheTreeReadersRecords) {
  std::vector<std::string> docs = fixture_documents();
  for (const auto& d : edge_documents()) docs.push_back(d);
  for (const auto& d : docs) EXPECT_EQ(dump(cv::feed_xml::parse_feed(d)), dump(cv::feed_xml::parse_feed_tree(d))) << d;
  // Small random edits of the same documents: markup, entities, line ends, broken bytes.
  const char* tokens[] = {"\r\n", "\r", "&amp;", "&#38;", "&#x26;", "&lt;", "<![CDATA[x\r\ny]]>", "<!-- c -->",
                          "<?pi x?>", "]]>", "<", "&", ">", "\"", "\xC3\xA9", "\xEF\xBB\xBF", " x:a=\"1\"",
                          "<itunes:summary>s</itunes:summary>", "<x:title>t</x:title>", "<title>T2</title>",
                          "<link>L2</link>", "<item>", "</item>", "<entry>", "</entry>",
                          "<author><name>N</name></author>", "<content type=\"xhtml\"><b>x</b></content>",
                          "<summary>S</summary>", "<enclosure url=\"u\"/>", "\t", "&#13;", "\xC0\x80"};
  std::mt19937 rng(7);
  int compared = 0, refused = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string d = docs[rng() % docs.size()];
    for (int e = 0, edits = 1 + rng() % 3; e < edits && !d.empty(); ++e) {
      std::size_t pos = rng() % (d.size() + 1);
      switch (rng() % 4) {
        case 0: d.insert(pos, tokens[rng() % (sizeof tokens / sizeof *tokens)]); break;
        case 1: d.erase(pos, 1 + rng() % 3); break;
        case 2: if (pos < d.size()) d[pos] = "<>&;\"' \r\nabc/=]"[rng() % 16]; break;
        default: d.resize(pos); break;
      }
    }
    // The same answer, or the refusal both give before parsing (a comment holding "--").
    const std::string tree = cv::testing::outcome(cv::feed_xml::parse_feed_tree, d);
    if (tree.starts_with("refused: ")) ++refused;
    else if (tree != "neither\n") ++compared;
    ASSERT_EQ(cv::testing::outcome(cv::feed_xml::parse_feed, d), tree) << d;
  }
  EXPECT_GT(compared, 500) << "the edits should leave many documents readable";
  EXPECT_LT(refused, compared);
}

// libxml2 halts on more than 10,000,000 bytes of input not yet parsed; a feed may have 32 MB.
TEST(FeedXml, FeedsOverTenMegabytesAreReadWhole) {
  std::string items;
  constexpr int kItems = 11000;
  for (int i = 0; i < kItems; ++i)
    items += "<item><title>T" + std::to_string(i) + "</title><link>http://x/" + std::to_string(i) +
             "</link><description>" + std::string(900, 'd') + "&amp;</description></item>";
  const std::string rss = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Big</title>" + items +
                          "</channel></rss>";
  // An Atom feed of the same size, and one that is not well-formed at its very end.
  std::string entries;
  for (int i = 0; i < kItems; ++i)
    entries += "<entry><title>E" + std::to_string(i) + "</title><summary>" + std::string(900, 's') + "</summary></entry>";
  const std::string atom = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Big</title>" + entries + "</feed>";
  ASSERT_GT(rss.size(), 10'000'000u);
  ASSERT_GT(atom.size(), 10'000'000u);

  for (auto read : {cv::feed_xml::parse_feed, cv::feed_xml::parse_feed_tree}) {
    auto doc = read(rss);
    ASSERT_TRUE(doc.rss);
    ASSERT_EQ(doc.rss->items.size(), static_cast<std::size_t>(kItems));
    EXPECT_EQ(doc.rss->items.back().title, std::optional<std::string>("T" + std::to_string(kItems - 1)));
    EXPECT_EQ(doc.rss->items.back().description, std::optional<std::string>(std::string(900, 'd') + "&"));
    auto feed = read(atom);
    ASSERT_TRUE(feed.atom);
    EXPECT_EQ(feed.atom->entries.size(), static_cast<std::size_t>(kItems));
    // Cut inside its last item, it is not read as whole: the item is dropped.
    auto cut = read(rss.substr(0, rss.size() - std::string("</item></channel></rss>").size() - 3));
    ASSERT_TRUE(cut.rss);
    EXPECT_EQ(cut.rss->items.size(), static_cast<std::size_t>(kItems - 1));
  }
}

TEST(FeedXml, StreamedTextsAsTheTreeHasThem) {
  // CR LF and a lone CR become LF inside CDATA too; "&amp;" in an attribute is "&".
  auto doc = cv::feed_xml::parse_feed(edge_documents()[0]);
  ASSERT_TRUE(doc.rss);
  EXPECT_EQ(doc.rss->title, "T\nx\ny");
  ASSERT_EQ(doc.rss->items.size(), 1u);
  EXPECT_EQ(doc.rss->items[0].title, "a\nb\nc\n");
  doc = cv::feed_xml::parse_feed(edge_documents()[3]);
  ASSERT_TRUE(doc.rss && doc.rss->items.size() == 1 && doc.rss->items[0].enclosure);
  EXPECT_EQ(doc.rss->items[0].enclosure->url, "a&b&c&d<>\"'<");
  EXPECT_EQ(doc.rss->items[0].enclosure->type, "t y z");
  // RSS 1.0: the channel's items, then those beside it; a second channel is not read.
  doc = cv::feed_xml::parse_feed(edge_documents()[10]);
  ASSERT_TRUE(doc.rss);
  ASSERT_EQ(doc.rss->items.size(), 3u);
  EXPECT_EQ(doc.rss->items[0].title, "b");
  EXPECT_EQ(doc.rss->items[1].title, "a");
  EXPECT_EQ(doc.rss->items[2].title, "c");
  // An xhtml title is the text of its wrapper.
  auto atom = cv::feed_xml::parse_feed(edge_documents()[11]).atom;
  ASSERT_TRUE(atom);
  EXPECT_EQ(atom->title, "x y");
  // parse_rss and parse_atom answer as before.
  EXPECT_TRUE(cv::feed_xml::parse_rss(edge_documents()[0]));
  EXPECT_FALSE(cv::feed_xml::parse_atom(edge_documents()[0]));
  EXPECT_TRUE(cv::feed_xml::parse_atom(edge_documents()[14]));
  EXPECT_FALSE(cv::feed_xml::parse_rss(edge_documents()[14]));
}

// What the mending reads from the faults it knows, and what it leaves refused.
TEST(FeedXml, MendsWhatALenientReaderAccepts) {
  auto title = [](const std::string& t) { return "<rss><channel><title>" + t + "</title></channel></rss>"; };
  const std::vector<std::pair<std::string, std::string>> read = {
      {" \r\n\t<?xml version=\"1.0\"?>" + title("t"), "t"},
      {"\xEF\xBB\xBF\n<?xml version=\"1.0\"?>" + title("t"), "t"},
      // The HTML table, first and last names and one of two characters; unknown names stay text.
      {title("&AElig;&zwnj;&NotEqualTilde;&LT;&quot;"), "Æ\u200C≂̸<\""},
      {title("&nbsp;&bogus; &Nbsp; &amp;"), "\u00A0&bogus; &Nbsp; &"},
      {title("& &; &#; &#x; &#12 &1a; a&&b"), "& &; &#; &#x; &#12 &1a; a&&b"},
      {title("&#X263a;&#x263A;&#65;"), "☺☺A"},
      // A control character is dropped, raw or as a reference; out-of-range numbers too.
      {title("a\x01" "b\x1F" "c&#1;d&#xD800;e&#1114112;f&#99999999999999999999;g"), "abcdefg"},
      {title("<![CDATA[&nbsp; & \x01]]>"), "&nbsp; & "},
      // The end tags of a document cut short, whatever closes them.
      {"<rss><channel><title>cut", "cut"},
      {"<rss><channel><title a=\"x&nbsp;\">cut</title><item>", "cut"},
      // An apostrophe in a comment or instruction of the DTD opens no literal.
      {"<!DOCTYPE rss [ <!-- Netscape's names --> <!ENTITY c \"C\"> <?pi it's?> ]>" + title("A&nbsp;&c;"),
       "A\u00A0C"},
      // A comment opened by "<!--" runs to the next "-->": "<!-->" and "<!--->" open one, in the
      // body and in the DTD alike.
      {"<rss><channel><title>A&nbsp;</title><!--> <x> -->", "A\u00A0"},
      {"<rss><channel><title>A&nbsp;</title><!---> <x> -->", "A\u00A0"},
      {"<!DOCTYPE rss [ <!--> ]> it's --> <!ENTITY c \"C\"> ]>" + title("&c;&nbsp;"), "C\u00A0"},
      {"<!DOCTYPE rss [ <!---> ]> --> <!ENTITY c \"C\"> ]>" + title("&c;&nbsp;"), "C\u00A0"},
      // HTML names in attributes become text too.
      {"<rss><channel><title>t</title><item><enclosure url=\"a&nbsp;b&c\" type=\"&lt;&gt;\"/></item></channel></rss>",
       "t"},
  };
  for (const auto& [doc, want] : read) {
    auto d = cv::feed_xml::parse_feed(doc);
    ASSERT_TRUE(d.rss) << doc;
    EXPECT_EQ(d.rss->title, want) << doc;
  }
  auto enclosure = cv::feed_xml::parse_feed(read.back().first).rss->items.at(0).enclosure;
  ASSERT_TRUE(enclosure);
  EXPECT_EQ(enclosure->url, "a\u00A0b&c");
  EXPECT_EQ(enclosure->type, "<>");

  for (const std::string doc : {"", " \n ", "&nbsp;", "<html><body>&nbsp;<p>x &copy; y</body></html>",
                                "<!DOCTYPE html><html><body><p>a<br></p></body></html>",
                                "<rss><channel><title>x</item></channel></rss>", "<rss><chan", "<rss><channel",
                                "<html><body><p>x</p></body></ht", "<opml><body><outline text=\"x\"/></bo"})
    EXPECT_EQ(dump(cv::feed_xml::parse_feed(doc)), "neither\n") << doc;
}

// A document cut short reads as if it ended where its last whole markup ends: a tag, comment,
// CDATA section or instruction the cut falls inside is left out, the end tags are added, and an
// item or entry the cut falls inside is dropped. So every cut after the last whole item keeps
// every item, byte by byte to the end.
TEST(FeedXml, ACutAfterTheLastWholeItemKeepsEveryItem) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"<?xml version=\"1.0\"?>\n<rss version=\"2.0\">\n<channel><title>T</title>\n"
       "<item><title>a</title><link>l1</link><description><![CDATA[<p>x</p>]]></description></item>\r\n"
       "<item><title>b</title><link>l2</link></item>\n<copyright><![CDATA[(c)]]></copyright>"
       "<!-- built --><?pi x?></channel>\n</rss><!-- cached -->\n",
       "</item>"},
      {"<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
       "<channel><title>T</title></channel><item><title>a</title><link>l1</link></item>\n</rdf:RDF>",
       "</item>"},
      {"<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title><entry><title>a</title><link href=\"l1\"/>"
       "</entry>\n<!-- end --></feed>",
       "</entry>"},
      {"<rss><channel><title>T</title><link>l</link></channel></rss>", "</link>"},
      // Mended for other faults too.
      {"<rss><channel><title>T&nbsp;</title><item><title>a&copy;</title><link>l1</link></item></channel></rss>",
       "</item>"},
  };
  for (const auto& [whole, last] : docs) {
    const std::string want = dump(cv::feed_xml::parse_feed(whole));
    ASSERT_NE(want, "neither\n") << whole;
    for (std::size_t cut = whole.rfind(last) + last.size(); cut < whole.size(); ++cut) {
      const std::string doc = whole.substr(0, cut);
      EXPECT_EQ(dump(cv::feed_xml::parse_feed(doc)), want) << "cut before " << whole.substr(cut);
      EXPECT_EQ(dump(cv::feed_xml::parse_feed_tree(doc)), want) << "cut before " << whole.substr(cut);
    }
  }

  // Cut inside an item or before one, in each kind of markup: what stands before it.
  const std::string before = "<rss><channel><title>T</title><item><title>a</title><link>l1</link></item>";
  const std::string kept = before + "</channel></rss>";
  const std::vector<std::pair<std::string, std::string>> cuts = {
      {before + "<item><title>b</ti", kept},
      {before + "<item><title>b</title><link>l2</link></item", kept},
      {before + "<item><description><![CDATA[<p>x", kept},
      {before + "<item><description><![CD", kept},
      {before + "<item><!-- x --", kept},
      {before + "<item><?pi x?", kept},
      {before + "<item a=\"x>", kept},
      {before + "<", kept},
      {before + "<!", kept},
      {"<rss><channel><title", "<rss><channel></channel></rss>"},
      {"<rss><channel><title><![CDATA[x</title>", "<rss><channel><title></title></channel></rss>"},
      {"<feed><entry><!-- x </entry>", "<feed></feed>"},
  };
  for (const auto& [doc, twin] : cuts) {
    const std::string want = dump(cv::feed_xml::parse_feed(twin));
    ASSERT_NE(want, "neither\n") << twin;
    EXPECT_EQ(dump(cv::feed_xml::parse_feed(doc)), want) << doc;
    EXPECT_EQ(dump(cv::feed_xml::parse_feed_tree(doc)), want) << doc;
  }
}

// U+FFFE and U+FFFF are no XML characters, and libxml2 refuses a document that holds one
// anywhere: the mending drops them wherever they stand, as it drops control characters. Each
// document reads as its twin written without them. The C1 controls and the other noncharacters
// are XML characters, read as they are and kept by the mending.
TEST(FeedXml, MendingDropsUFFFEAndUFFFF) {
  const std::string fe = "\xEF\xBF\xBE", ff = "\xEF\xBF\xBF";
  const std::string kept = "\xC2\x85\xEF\xB7\x90\xF0\x9F\xBF\xBE\xEF\xBF\xBD";  // U+0085 U+FDD0 U+1FFFE U+FFFD
  auto rss = [](const std::string& item) {
    return "<rss><channel><title>T</title><item>" + item + "<link>l</link></item></channel></rss>";
  };
  const std::vector<std::pair<std::string, std::string>> twins = {
      {rss("<title>a" + fe + "b" + ff + "c</title>"), rss("<title>abc</title>")},
      {rss("<description>&lt;p&gt;x" + ff + "&lt;/p&gt;</description>"),
       rss("<description>&lt;p&gt;x&lt;/p&gt;</description>")},
      {rss("<description><![CDATA[<p>x" + fe + "</p>" + ff + "]]></description>"),
       rss("<description><![CDATA[<p>x</p>]]></description>")},
      {rss("<enclosure url=\"http://x/a" + fe + ".mp3\" type='audio/mpeg" + ff + "'/>"),
       rss("<enclosure url=\"http://x/a.mp3\" type='audio/mpeg'/>")},
      // Beside the other mends, raw and as references alike.
      {rss("<title>A&nbsp;" + fe + "B\x01" + ff + "&#xFFFE;&#65535;&copy;</title>"),
       rss("<title>A\u00A0B\u00A9</title>")},
      // It ends a name as a control character does: "&nbsp" is then no reference.
      {rss("<title>&nbsp" + fe + ";</title>"), rss("<title>&amp;nbsp;</title>")},
      {rss("<ti" + fe + "tle>x</ti" + fe + "tle>"), rss("<title>x</title>")},
      {rss("<!--" + fe + "--><?pi " + ff + "?><title>t</title>"), rss("<!----><?pi ?><title>t</title>")},
      {"<!DOCTYPE rss [<!ENTITY e \"E" + fe + "\"><!--" + ff + "-->]>" + rss("<title>&e;</title>"),
       "<!DOCTYPE rss [<!ENTITY e \"E\"><!---->]>" + rss("<title>&e;</title>")},
      // A document cut short: its end tags are added, the item the cut falls in dropped.
      {"<rss><channel><title>T" + ff + "</title><item><title>a" + fe + "</title><link>l</link></item><item><title>b",
       rss("<title>a</title>")},
      {"<feed><entry><title>a" + fe + "</title><summary><![CDATA[s" + ff + "]]></summary></entry></feed>",
       "<feed><entry><title>a</title><summary>s</summary></entry></feed>"},
      {rss("<title>" + kept + "&nbsp;</title>"), rss("<title>" + kept + "\u00A0</title>")},
  };
  for (const auto& [doc, twin] : twins) {
    const std::string want = dump(cv::feed_xml::parse_feed(twin));
    ASSERT_NE(want, "neither\n") << twin;
    EXPECT_EQ(dump(cv::feed_xml::parse_feed(doc)), want) << doc;
    EXPECT_EQ(dump(cv::feed_xml::parse_feed_tree(doc)), want) << doc;
  }
  auto strict = cv::feed_xml::parse_feed(rss("<title>" + kept + "</title>"));
  ASSERT_TRUE(strict.rss);
  EXPECT_EQ(strict.rss->items.at(0).title, kept);
}

// A comment in a CDATA section is text, even past a character that ends the section early for
// the strict parse; one in markup that holds "--" is refused, as XML allows none.
TEST(FeedXml, CommentsInCdataSectionsAreTextWhereverTheSectionBreaks) {
  auto title = [](const std::string& t) {
    return "<rss><channel><title>" + t + "</title><item><link>l</link></item></channel></rss>";
  };
  const std::string ad = "<!---------- ad slot ---------->";
  const std::string refused = "refused: Failed to parse feed: a comment holds \"--\"\n";
  const auto read = [](const std::string& t) { return "rss [" + t + "] []\n item -[l]-------\n"; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {title("<![CDATA[<p>a\x0b</p>" + ad + "]]>"), read("<p>a</p>" + ad)},
      {title("<![CDATA[<p>a</p>" + ad + "<p>\x01</p>]]>"), read("<p>a</p>" + ad + "<p></p>")},
      {title("<![CDATA[<p>a\x01</p>" + ad + "]]><![CDATA[<p>\x02</p>" + ad + "]]>"),
       read("<p>a</p>" + ad + "<p></p>" + ad)},
      // Past the NUL before it the parser reads nothing; the mending drops both.
      {title(std::string("x\0y", 3) + "<![CDATA[<p>a\x01</p>" + ad + "]]>"), read("xy<p>a</p>" + ad)},
      // The mending drops U+FFFE too, and the section is read whole.
      {title("<![CDATA[<p>a\xEF\xBF\xBE</p>" + ad + "]]>"), read("<p>a</p>" + ad)},
      {title("<![CDATA[<p>a\x01</p>]]>" + ad), refused},
      {title("a" + ad), refused},
  };
  for (const auto& [doc, want] : cases) {
    EXPECT_EQ(cv::testing::outcome(cv::feed_xml::parse_feed, doc), want) << doc;
    EXPECT_EQ(cv::testing::outcome(cv::feed_xml::parse_feed_tree, doc), want) << doc;
  }
}

TEST(FeedXml, AtomXhtmlTextsLeaveTheirWrapper) {
  const std::string div = "<div xmlns=\"http://www.w3.org/1999/xhtml\">";
  auto atom = cv::feed_xml::parse_feed(
                  "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title type=\"xhtml\">\n  " + div +
                  "A <b>&amp;</b> B</div>\n</title><entry><title type=\"xhtml\">" + div +
                  "E<br/>1</div></title><summary type=\"xhtml\">" + div + "<p>S &lt; <a href=\"h\">t</a></p></div>"
                  "</summary><content type=\"xhtml\"> " + div + "<p>C</p> tail</div> </content></entry>"
                  "<entry><title type=\"xhtml\">no <b>wrapper</b></title><content type=\"xhtml\"><p>no</p> wrapper"
                  "</content></entry></feed>")
                  .atom;
  ASSERT_TRUE(atom);
  EXPECT_EQ(atom->title, "A & B");
  ASSERT_EQ(atom->entries.size(), 2u);
  EXPECT_EQ(atom->entries[0].title, "E1");
  EXPECT_EQ(atom->entries[0].summary, "<p>S &lt; <a href=\"h\">t</a></p>");
  ASSERT_TRUE(atom->entries[0].content);
  EXPECT_EQ(atom->entries[0].content->value, "<p>C</p> tail");
  // Without the wrapper the element itself stands for it.
  EXPECT_EQ(atom->entries[1].title, "no wrapper");
  EXPECT_EQ(atom->entries[1].content->value, "<p>no</p> wrapper");
}

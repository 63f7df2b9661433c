#include "formats/feed_xml.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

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
  int compared = 0;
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
    auto tree = cv::feed_xml::parse_feed_tree(d);
    if (tree.rss || tree.atom) ++compared;
    ASSERT_EQ(dump(cv::feed_xml::parse_feed(d)), dump(tree)) << d;
  }
  EXPECT_GT(compared, 500) << "the edits should leave many documents readable";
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
  // An xhtml title is read from the tree as markup.
  auto atom = cv::feed_xml::parse_feed(edge_documents()[11]).atom;
  ASSERT_TRUE(atom);
  EXPECT_EQ(atom->title, "<div xmlns=\"http://www.w3.org/1999/xhtml\">x <b>y</b></div>");
  // parse_rss and parse_atom answer as before.
  EXPECT_TRUE(cv::feed_xml::parse_rss(edge_documents()[0]));
  EXPECT_FALSE(cv::feed_xml::parse_atom(edge_documents()[0]));
  EXPECT_TRUE(cv::feed_xml::parse_atom(edge_documents()[12]));
  EXPECT_FALSE(cv::feed_xml::parse_rss(edge_documents()[12]));
}

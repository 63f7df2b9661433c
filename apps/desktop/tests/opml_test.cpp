/*
 * Pins down how OPML text becomes a flat list of feeds and how a list of feeds becomes OPML text.
 * Accepted inputs run through one table that compares the whole parsed list, so order and the
 * absent-or-empty state of the last field count too. Rejected inputs must throw cv::Error, and the
 * exact message is checked for one of them. The writer is checked against literal output, then its
 * text is fed back to the parser to show that both sides agree on escaping.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "opml.hpp"

using cv::opml::OpmlFeedRow;
using cv::opml::OpmlOutline;
using cv::opml::parse_opml;

namespace {

// Wraps a fragment in a document whose declaration names ISO-8859-1 while the tests put UTF-8
// bytes in it, so a parser that obeyed the declaration would garble the non-ASCII titles.
std::string doc(std::string_view body) {
  return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<opml version=\"2.0\"><head/><body>") +
         std::string(body) + "</body></opml>";
}

}  // namespace

TEST(OpmlParse, ReadsOutlinesAsTheListsOfOtherReadersWriteThem) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<OpmlOutline> want;
  };
  // The text attribute wins over title wherever it stands, even when empty; title serves only when
  // text is missing, and "Untitled" when both are. A missing htmlUrl gives nullopt, an empty one
  // gives "". Outlines without a usable xmlUrl add no row, yet their children do, in document
  // order: Folder(a, b), F2(c) gives a, b, F2, c.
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
    EXPECT_EQ(parse_opml(c.input), c.want);
  }
}

TEST(OpmlParse, BrokenDocumentsFailAsAWhole) {
  // The first input holds a complete feed before its mismatched tag, so returning the feeds read
  // so far would not do. Elements left open at the end of the text are accepted, but a tag or
  // comment cut off inside is not.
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
      // Reached only when the parser returned normally; it records the failure and lets the
      // remaining inputs run.
      ADD_FAILURE() << "no error";
    } catch (const cv::Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("XML parse error: ")) << e.what();
    }
  }
  // The offset counts from zero to the "<" of the wrong end tag: <opml> and <body> take six bytes
  // each, hence 12.
  try {
    parse_opml("<opml><body></bdy></opml>");
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "XML parse error: mismatched end tag: expected </body>, found </bdy> at byte 12");
  }
}

TEST(OpmlWrite, ExactLinesAndEscaping) {
  // An ampersand is escaped even where it already begins an entity, so &amp; becomes &amp;amp; and
  // decodes back to what was given; the newline passes unchanged.
  EXPECT_EQ(cv::opml::escape_xml("&<\"'> &amp;\n"), "&amp;&lt;&quot;&apos;&gt; &amp;amp;\n");

  const std::string date = "Thu, 7 May 2026 09:05:03 +0800";
  // With no rows the body element still takes its two lines, the date is printed as passed in, and
  // no newline follows the last tag.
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

  // The first row has no site address. It is written as htmlUrl="", so it reads back as an empty
  // string, not as nullopt.
  std::vector<OpmlFeedRow> rows = {{"&<\"'", "http://x/?a=1&b=2", std::nullopt},
                                   {"\xE6\x96\xB0", "http://y/", "http://site/"}};
  std::string text = cv::opml::write_opml_document(rows, date);
  EXPECT_NE(text.find("\n    <outline type=\"rss\" text=\"&amp;&lt;&quot;&apos;\" title=\"&amp;&lt;&quot;&apos;\" "
                      "xmlUrl=\"http://x/?a=1&amp;b=2\" htmlUrl=\"\" />\n"),
            std::string::npos);

  // What we write reads back to the same feeds.
  EXPECT_EQ(parse_opml(text), (std::vector<OpmlOutline>{{"&<\"'", "http://x/?a=1&b=2", ""},
                                                        {"\xE6\x96\xB0", "http://y/", "http://site/"}}));
}

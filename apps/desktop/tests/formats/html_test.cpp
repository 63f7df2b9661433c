#include "formats/html.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <chrono>

#include "support/crowded_pages.hpp"
#include "support/long_pages.hpp"
#include "support/walking_pages.hpp"

using namespace cv::html;

namespace {

std::string body_html(const std::string& page) {
  Document d = Document::parse(page);
  return inner_html(*d.body());
}

std::string head_html(const std::string& page) {
  Document d = Document::parse(page);
  return inner_html(*d.head());
}

}  // namespace

// What the page's tags made and what the parser made in their place: an element ended by its
// parent's end, or by the page's, was left open; a formatting element reopened in a later block,
// and the table body a table implies, are the parser's own.
TEST(Html, TellsWhatThePageLeftOpenAndWhatTheParserMade) {
  Document d = Document::parse("<p>Call <code>init()</p><p>more</p><pre>x</pre><div><pre>y</div><table><tr><td>z<pre>w");
  Node* body = d.body();
  Node* code = body->child(0)->child(1);
  Node* reopened = body->child(1)->child(0);
  ASSERT_TRUE(code->is_html("code") && reopened->is_html("code"));
  EXPECT_TRUE(code->left_open());
  EXPECT_FALSE(code->made_by_parser());
  EXPECT_TRUE(reopened->made_by_parser());
  EXPECT_FALSE(body->child(2)->left_open());                 // <pre>x</pre>
  EXPECT_TRUE(body->child(3)->child(0)->left_open());        // <pre>y, ended by </div>
  Node* tbody = body->child(4)->child(0);
  EXPECT_TRUE(tbody->is_html("tbody") && tbody->made_by_parser());
  EXPECT_FALSE(body->child(4)->made_by_parser());
  EXPECT_TRUE(tbody->child(0)->child(0)->child(1)->left_open());  // <pre>w, ended by the page's end
  auto made = Node::element("pre");
  EXPECT_FALSE(made->left_open() || made->made_by_parser());
}

TEST(Html, NoscriptIsOneRawTextNode) {
  struct Case {
    const char* page;
    const char* head;  // null: not checked
    const char* body;
  };
  const Case cases[] = {
      // A tracking pixel in a head noscript must not push the rest of the head into the body.
      {"<head><noscript><img src=x></noscript><title>T</title></head><body>B</body>",
       "<noscript><img src=x></noscript><title>T</title>", "B"},
      // A p inside a body noscript within an open p does not close the outer p.
      {"<p>a<noscript><p>b</p></noscript>c</p>", nullptr, "<p>a<noscript><p>b</p></noscript>c</p>"},
      // A tr inside a noscript in a table: the noscript is foster-parented whole.
      {"<table><noscript><tr><td>x</td></tr></noscript></table>", nullptr,
       "<noscript><tr><td>x</td></tr></noscript><table></table>"},
      // The first </noscript in the bytes ends it, even inside a script string or a comment.
      {"<body><noscript><script>var s='</noscript>';</script>", nullptr,
       "<noscript><script>var s='</noscript>';"},
      {"<body><noscript><!-- </noscript> -->x", nullptr, "<noscript><!-- </noscript> --&gt;x"},
      // A literal </noframes inside cannot end it early.
      {"<body><noscript>a</noframes>b</noscript>c", nullptr, "<noscript>a</noframes>b</noscript>c"},
      // A noscript start tag hidden in a textarea inside another.
      {"<body><noscript><textarea><noscript></textarea></noscript>d", nullptr,
       "<noscript><textarea><noscript></textarea></noscript>d"},
      // Unclosed at the end of input.
      {"<body>x<noscript><b>y", nullptr, "x<noscript><b>y</noscript>"},
      // Upper-case tags.
      {"<body><NOSCRIPT><B>y</B></NoScript>z", nullptr, "<noscript><B>y</B></noscript>z"},
      // A real noframes stays what it is.
      {"<body><noframes>q</noframes>", nullptr, "<noframes>q</noframes>"},
      // Where the tree builder drops a noscript tag (select) or makes it foreign (svg), it is
      // no raw-text element, whatever the bytes around it look like.
      {"<body><select><noscript><img src=x></noscript></select>z", nullptr, "<select></select>z"},
      {"<body><svg><noscript><img src=x></noscript></svg>z", nullptr,
       "<svg><noscript></noscript></svg><img src=\"x\">z"},
      // Noscript tags in a comment, a script string or a textarea are none.
      {"<body><!-- <noscript> --><noscript><img src=x></noscript>z", nullptr,
       "<!-- <noscript> --><noscript><img src=x></noscript>z"},
      {"<head><script>var s='<noscript>';</script><noscript><img src=x></noscript></head><body>z",
       "<script>var s='<noscript>';</script><noscript><img src=x></noscript>", "z"},
      {"<body><textarea><noscript></textarea><noscript><br></noscript>z", nullptr,
       "<textarea>&lt;noscript&gt;</textarea><noscript><br></noscript>z"},
      // Between the head and the body it starts the body, as any content there does.
      {"<head><title>T</title></head><noscript><img src=x></noscript><body>z", "<title>T</title>",
       "<noscript><img src=x></noscript>z"},
      // Text in a head noscript keeps the rest of the head in the head.
      {"<head><noscript>text</noscript><title>T</title></head><body>z",
       "<noscript>text</noscript><title>T</title>", "z"},
      {"<body><noscript><iframe src=x></iframe><img src=y></noscript>z", nullptr,
       "<noscript><iframe src=x></iframe><img src=y></noscript>z"},
      // An end tag inside an attribute value of the content still ends it.
      {"<body><noscript title=\"</noscript>\"><img alt='</noscript>'></noscript>z", nullptr,
       "<noscript title=\"</noscript>\"><img alt='</noscript>'&gt;z"},
  };
  for (const Case& c : cases) {
    std::string page(c.page);
    SCOPED_TRACE(c.page);
    if (c.head) {
      EXPECT_EQ(head_html(page), c.head);
    }
    EXPECT_EQ(body_html(page), c.body);
  }
  // CRLF, CR and NUL inside (the literal needs its full length, not up to the NUL).
  static constexpr char kNulPage[] = "<body><noscript>a\r\nb\rc\0d</noscript>";
  std::string nul(kNulPage, sizeof kNulPage - 1);
  EXPECT_EQ(body_html(nul), "<noscript>a\nb\nc\xEF\xBF\xBD" "d</noscript>");
}

TEST(Html, TextMergedBomDroppedInvalidUtf8Replaced) {
  Document d = Document::parse("\xEF\xBB\xBF<p>a&amp;b\xFF" "c</p>");
  Node* p = d.body()->first_child();
  ASSERT_TRUE(p->is_html("p"));
  ASSERT_EQ(p->child_count(), 1u);
  EXPECT_EQ(p->first_child()->data(), "a&b\xEF\xBF\xBD" "c");
  EXPECT_EQ(d.root().child_count(), 1u);  // no stray text before html
}

TEST(Html, SerialisationEscapesAndVoids) {
  Document d = Document::parse(
      "<!DOCTYPE html><p title='a\"b&c\xC2\xA0<>'>1 < 2 &amp; 3\xC2\xA0>0<br>"
      "<style>a>b{}</style><img src=x></p><!--c--><svg><foreignObject xlink:href=\"u\"/></svg>");
  EXPECT_EQ(inner_html(*d.body()),
            "<p title=\"a&quot;b&amp;c&nbsp;<>\">1 &lt; 2 &amp; 3&nbsp;&gt;0<br>"
            "<style>a>b{}</style><img src=\"x\"></p><!--c-->"
            "<svg><foreignObject xlink:href=\"u\"></foreignObject></svg>");
  EXPECT_EQ(inner_html(d.root()).substr(0, 16), "<!DOCTYPE html><");
  EXPECT_EQ(outer_html(*d.body()->first_child()->first_child()), "1 &lt; 2 &amp; 3&nbsp;&gt;0");
  EXPECT_EQ(inner_html(Document::parse("").root()), "<html><head></head><body></body></html>");
}

TEST(Html, EditsKeepIndicesAndAttributeOrder) {
  Document d = Document::parse("<div id=a class=b style=c><i>1</i><b>2</b></div>");
  Node* div = d.body()->first_child();
  div->remove_attribute("class");
  div->set_attribute("id", "z");
  div->set_attribute("title", "t");
  Node* b = div->child(1);
  auto i = div->first_child()->detach();
  EXPECT_EQ(b->index(), 0u);
  div->insert_before(Node::element("p"), b)->append_child(Node::text("x"));
  div->append_child(std::move(i));
  EXPECT_EQ(outer_html(*div), "<div id=\"z\" style=\"c\" title=\"t\"><p>x</p><b>2</b><i>1</i></div>");
  EXPECT_EQ(div->child(2)->index(), 2u);
  EXPECT_EQ(div->text_content(), "x21");
}

TEST(Html, Selectors) {
  Document d = Document::parse(
      "<head><link rel='Shortcut Icon' href=a><link rel=icon href=b></head>"
      "<body><div id=m class='x  y'><pre><code>c</code></pre><a href=h>l</a><a>n</a></div>"
      "<p class=x>p</p></body>");
  auto tags = [](const std::vector<Node*>& v) {
    std::string s;
    for (Node* n : v) s += n->tag() + " ";
    return s;
  };
  EXPECT_EQ(select_first(d.root(), "link[rel=\"icon\"]")->attribute("href"), "b");
  EXPECT_EQ(select_first(d.root(), "link[rel=\"shortcut icon\"]")->attribute("href"), "a");
  EXPECT_EQ(select_first(d.root(), "link[rel~=icon]")->attribute("href"), "a");
  EXPECT_EQ(tags(select_all(d.root(), "pre, code")), "pre code ");
  EXPECT_EQ(tags(select_all(d.root(), "a[href]")), "a ");
  EXPECT_EQ(tags(select_all(d.root(), "#m .y")), "");
  EXPECT_EQ(tags(select_all(d.root(), "div.y a")), "a a ");
  EXPECT_EQ(tags(select_all(d.root(), ".x")), "div p ");
  EXPECT_EQ(tags(select_all(d.root(), "BODY DIV#m")), "div ");
  EXPECT_THROW(Selector("div > p"), cv::Error);
}

TEST(Html, DeepNestingRefusedOrBounded) {
  std::string divs;
  for (int i = 0; i < 100000; ++i) divs += "<div>";
  EXPECT_THROW(Document::parse(divs), cv::Error);

  // Nesting under the limit parses, and so does a flood of stray end tags under it: the tree
  // builder sees at once that no element of theirs is open.
  std::string deep;
  for (int i = 0; i < 1900; ++i) deep += "<span>";
  for (int i = 0; i < 500'000; ++i) deep += "</x>";
  Document d = Document::parse(deep);
  std::size_t depth = 0;
  for (Node* n = d.body(); n->first_child(); n = n->first_child()) ++depth;
  EXPECT_EQ(depth, 1900u);

  // Many closed siblings and self-closing-closed paragraphs never count as nesting, nor do the
  // formatting elements left open in a paragraph, cell or item that closes them.
  std::string flat, fonts, cells = "<table>", items = "<ul>";
  for (int i = 0; i < 5000; ++i) flat += "<p><li><div></div><!-- <div> -->";
  for (int i = 0; i < 2500; ++i) fonts += "<p><font face=Arial size=2>text</p>";
  for (int i = 0; i < 2500; ++i) cells += "<tr><td><font size=2>a<td><b>b</td></tr>";
  for (int i = 0; i < 2500; ++i) items += "<li><i>a<dl><dt><em>b</dl>";
  for (const std::string& page : {flat, fonts, cells, items}) EXPECT_NO_THROW(Document::parse(page));

  // Content moved out of a table nests, and leaves stray end tags, the same way.
  std::string fostered = "<table>", fostered_stray = "<table>";
  for (int i = 0; i < 100'000; ++i) fostered += "<div>";
  for (int i = 0; i < 1900; ++i) fostered_stray += "<span>";
  for (int i = 0; i < 500'000; ++i) fostered_stray += "</x>";
  EXPECT_THROW(Document::parse(fostered), cv::Error);
  Document f = Document::parse(fostered_stray);
  depth = 0;
  for (Node* n = f.body(); n->first_child(); n = n->first_child()) ++depth;
  EXPECT_EQ(depth, 1900u);

  // An end tag of a formatting element does not close the blocks opened inside it: the tree
  // nests deeper than a page may.
  std::string blocks;
  for (int round = 0; round < 3; ++round) {
    blocks += "<b>";
    for (int k = 0; k < 1500; ++k) blocks += "<div>";
    blocks += "x</b>";
  }
  EXPECT_THROW(Document::parse(blocks), cv::Error);
}

namespace {

// "<tag a0 a1 ...>": `count` attributes named from `first` on, each "aK" or "aK=K".
std::string crowded_tag(const std::string& tag, std::size_t first, std::size_t count, bool values) {
  return "<" + tag + cv::testing::attribute_run(first, count, values) + ">";
}

// The names of the attributes, in order.
std::string attribute_names(const Node& e) {
  std::string out;
  for (const Attribute& a : e.attributes()) out += a.name + " ";
  return out;
}

}  // namespace

// The parser's cost grows with the square of a tag's attributes: a crowded tag keeps what the
// parser would keep of its first kMaxAttributes names, and the rest of the page parses as usual.
TEST(Html, CrowdedTagsKeepTheirFirstAttributes) {
  const std::string first_names = attribute_names(
      *Document::parse(crowded_tag("div", 0, kMaxAttributes, false)).body()->first_child());
  std::string dups = crowded_tag("div", 0, kMaxAttributes - 1, false);
  dups.pop_back();
  for (int i = 0; i < 200000; ++i) dups += " a998=x";
  dups += " A999 later=1>";
  struct Case {
    const char* what;
    std::string tag;
    std::string names;  // of the div's attributes
  } cases[] = {
      {"80,000 attributes", crowded_tag("div", 0, 80000, true), first_names},
      {"500,000 attributes", crowded_tag("div", 0, 500000, false), first_names},
      {"duplicates of one name, then new names", dups, first_names},
      {"one past the cap", crowded_tag("div", 0, kMaxAttributes + 1, false), first_names},
      {"a duplicate past the cap", crowded_tag("div", 0, kMaxAttributes, false).insert(4, " A5=x a5"),
       "a5 " + first_names.substr(0, first_names.find(" a5 ") + 1) + first_names.substr(first_names.find(" a5 ") + 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Document d = Document::parse("<p>before</p>" + c.tag + "inside</div><p>after</p>");
    Node* div = d.body()->child(1);
    ASSERT_TRUE(div->is_html("div"));
    EXPECT_EQ(attribute_names(*div), c.names);
    EXPECT_EQ(inner_html(*div), "inside");
    EXPECT_EQ(outer_html(*d.body()->child(2)), "<p>after</p>");
  }
  // An end tag's attributes are read the same way, and dropped.
  Document e = Document::parse("<div>in</div" + crowded_tag("p", 0, 80000, true).substr(2) + "<p>after</p>");
  EXPECT_EQ(inner_html(*e.body()), "<div>in</div><p>after</p>");

  // Values stay with their names.
  Document d = Document::parse(crowded_tag("img", 0, 3 * kMaxAttributes, true));
  const Node* img = d.body()->first_child();
  ASSERT_EQ(img->attributes().size(), kMaxAttributes);
  EXPECT_EQ(img->attribute("a999"), "999");
  EXPECT_EQ(img->attribute("a1000"), std::nullopt);

  // Every later html or body tag adds its new attributes to the first element: together they
  // keep the first kMaxAttributes names.
  std::string merges;
  for (std::size_t k = 0; k < 200; ++k) merges += crowded_tag("html", k * 100, 100, false) + crowded_tag("body", k * 100, 100, false);
  Document m = Document::parse(merges + "<p>text</p>");
  EXPECT_EQ(m.document_element()->attributes().size(), kMaxAttributes);
  EXPECT_EQ(attribute_names(*m.document_element()), first_names);
  EXPECT_EQ(attribute_names(*m.body()), first_names);
  EXPECT_EQ(inner_html(*m.body()), "<p>text</p>");
}

// A crowded tag parses like the tag that lists only what the parser keeps of it: its first
// kMaxAttributes distinct names (compared in ASCII lower case), over random attribute syntax.
TEST(Html, CrowdedTagMatchesItsFirstDistinctAttributes) {
  const std::vector<std::string> values = {"", "=v", "=\"q>'/ \"", "='s\"='", "= sp", "=a/b", "=\"\"", "=x=y"};
  const std::vector<std::string> gaps = {" ", "\n", "\t ", " / "};
  std::mt19937 rng(11);
  for (int doc = 0; doc < 40; ++doc) {
    std::string tag = rng() % 2 ? "span" : "svg";
    std::string crowded = "<" + tag, kept = "<" + tag;
    std::vector<std::string> seen;  // lower-case names kept
    std::size_t total = kMaxAttributes + 1 + rng() % 1500;
    bool quoted = false;
    for (std::size_t k = 0; k < total; ++k) {
      std::string name = "n" + std::to_string(rng() % 1400);
      if (rng() % 3 == 0) name[0] = 'N';
      std::string value = values[rng() % values.size()];
      std::string attr = name + value;
      // After a quoted value the next name may follow at once.
      std::string gap = k == 0 ? " " : quoted && rng() % 2 ? "" : gaps[rng() % gaps.size()];
      quoted = value.find_first_of("\"'") == 1;
      crowded += gap + attr;
      std::string lower = name;
      lower[0] = 'n';
      if (seen.size() < kMaxAttributes && std::find(seen.begin(), seen.end(), lower) == seen.end()) {
        seen.push_back(lower);
        kept += " " + attr;
      }
    }
    std::string rest = "><b title=after>text</b></" + tag + "><p>tail";
    EXPECT_EQ(inner_html(*Document::parse(crowded + rest).body()), inner_html(*Document::parse(kept + rest).body()))
        << "document " << doc;
  }
}

namespace {

std::size_t occurrences(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t k = s.find(what); k != std::string::npos; k = s.find(what, k + 1)) ++n;
  return n;
}

// The error a page's parse is refused with ("" when it parses), and the room the parse asked for.
std::string refusal(const std::string& page, std::size_t* share = nullptr) {
  try {
    Document::parse(page, Document::ScriptStyleText::Keep, {.enter = [&](std::size_t bytes) {
                      if (share) *share = bytes;
                    }});
  } catch (const cv::Error& e) {
    return e.what();
  }
  return "";
}

std::size_t tree_depth(const Node& n) {
  std::size_t deepest = 0;
  for (std::size_t k = 0; k < n.child_count(); ++k) deepest = std::max(deepest, tree_depth(*n.child(k)));
  return deepest + 1;
}

}  // namespace

// Formatting elements left open are copied before every later text. A page of them is parsed
// whole while its parse fits its budget, and refused clearly once the copies take more.
TEST(Html, FormattingLeftOpenIsBounded) {
  // What real pages do is parsed in full: closed formatting, links left open (a new link ends
  // the open one), the same font left open in every paragraph, formatting in table cells.
  std::string ordinary;
  for (int k = 0; k < 600; ++k) {  // the open fonts and links nest, 1,800 deep at the end
    std::string id = std::to_string(k);
    ordinary += "<p><font face=serif>para <b id=b" + id + ">bold</b> <a id=a" + id + " href=/" + id + ">link";
    ordinary += "<li><a id=l" + id + " href=/l>item <em id=e" + id + ">em</em>";
    if (k % 10 == 0) ordinary += "<table><tr><td><i id=i" + id + ">cell</i><td><tt id=t" + id + ">x</tt></table>";
  }
  // Every start tag is there (the parser's copies of an element carry its id too).
  std::string ordinary_html = inner_html(*Document::parse(ordinary).body());
  std::set<std::string> ids;
  for (std::size_t k = ordinary_html.find(" id=\""); k != std::string::npos; k = ordinary_html.find(" id=\"", k + 1))
    ids.insert(ordinary_html.substr(k + 5, ordinary_html.find('"', k + 5) - k - 5));
  for (int k = 0; k < 600; ++k)
    for (std::string prefix : {"b", "a", "l", "e"}) EXPECT_TRUE(ids.count(prefix + std::to_string(k))) << prefix << k;
  EXPECT_EQ(ids.size(), 4 * 600u + 2 * 60u);

  // Distinct ones left open in closed blocks, also where end tags in cells or in noscript
  // would seem to close them, across formatting names, and after the start tag of a raw text
  // element that a select ignores.
  auto blocks = [](const std::string& tag, int count) {
    std::string s;
    for (int k = 0; k < count; ++k) s += "<div><" + tag + " id=" + std::to_string(k) + ">t</div>";
    return s;
  };
  std::string in_cells, in_noscript, any_name, over_blocks;
  for (int round = 0; round < 4; ++round) {
    in_cells += blocks("b", 300) + "<table><tr><td>";
    for (int k = 0; k < 300; ++k) in_cells += "</b>";
    in_cells += "</td></tr></table>";
    in_noscript += blocks("b", 300) + "<noscript>";
    for (int k = 0; k < 300; ++k) in_noscript += "</b>";
    in_noscript += "</noscript>";
  }
  for (int k = 0; k < 1400; ++k)
    any_name += "<div><" + std::string(cv::testing::kFormattingNames[k % 14]) + " id=" + std::to_string(k) + ">t</div>";
  // An end tag that closes over eight blocks or more leaves its element on the list, inside the
  // eighth, and re-created after it closes.
  for (int k = 0; k < 3000; ++k) {
    over_blocks += "<b id=" + std::to_string(k) + ">";
    for (int j = 0; j < 10; ++j) over_blocks += "<div>";
    over_blocks += "t</b>";
    for (int j = 0; j < 10; ++j) over_blocks += "</div>";
  }
  // In svg a CDATA section hides the svg start tag in it; fonts and articles do not end svg.
  std::string past_cdata = "<svg><![CDATA[ > <svg> ]]></svg>";
  for (int k = 0; k < 1500; ++k) past_cdata += "<article><font id=" + std::to_string(k) + ">t</article>";
  struct Case {
    const char* what;
    std::string page;
    std::size_t texts;  // of "t", when the page is parsed
    bool parsed;
    const char* refusal = "MiB to parse";
  } cases[] = {
      {"1,000 left open in blocks", blocks("b", 1000), 1000, false},
      {"end tags in cells", in_cells, 1200, false},
      {"end tags in noscript", in_noscript, 1200, false},
      {"of every name", any_name, 1400, false},
      {"after a select's raw text element", "<select><xmp></select>" + blocks("b", 1000), 1000, false},
      {"past a CDATA section in svg", past_cdata, 1500, false},
      // Each re-created inside the eighth block of the one before.
      {"closed over ten blocks", over_blocks, 3000, false, "levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Document d = Document::parse(c.page);
      std::string html = inner_html(*d.body());
      EXPECT_TRUE(c.parsed);
      EXPECT_LE(tree_depth(*d.body()), kMaxNesting);
      EXPECT_EQ(occurrences(html, ">t<"), c.texts);
    } catch (const cv::Error& e) {
      EXPECT_FALSE(c.parsed) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }

  // A few closed once, then re-created in each of many paragraphs, and one with a long
  // attribute value re-created in each of many blocks (200 MB of copies): refused for their
  // memory, without holding it.
  std::string reopened = "<div>";
  for (int k = 0; k < 30; ++k) reopened += "<b id=" + std::to_string(k) + ">";
  reopened += "</div>";
  for (int k = 0; k < 20'000; ++k) reopened += "<p>t</p>";
  std::string long_value = "<div><b title=" + std::string(20'000, 'v') + ">x</div>";
  for (int k = 0; k < 10'000; ++k) long_value += "<div>t</div>";
  for (const std::string& page : {reopened, long_value}) {
    std::size_t share = 0;
    EXPECT_THAT(refusal(page, &share), ::testing::HasSubstr("MiB to parse"));
    EXPECT_LT(share, 200u << 20);
  }
}

TEST(Html, MarkupThatTripsTheParserIsAnErrorNotACrash) {
  // Foreign content in a select inside a table fails one of the parser library's own checks.
  try {
    Document::parse("<table><svg><select><title><select><tr>");
    ADD_FAILURE() << "the page parsed";
  } catch (const cv::Error& e) {
    EXPECT_NE(std::string(e.what()).find("could not be parsed"), std::string::npos) << e.what();
  }
  // The thread parses normally afterwards.
  EXPECT_EQ(inner_html(*Document::parse("<p>after</p>").body()), "<p>after</p>");
}

namespace {

// The whole document with its HTML script and style elements removed.
std::string without_script_style(const std::string& page, Document::ScriptStyleText text) {
  Document d = Document::parse(page, text);
  std::vector<Node*> victims;
  for (Node* n = &d.root(); n; n = next_in_tree(n, &d.root()))
    if (n->is_html("script") || n->is_html("style")) victims.push_back(n);
  for (auto it = victims.rbegin(); it != victims.rend(); ++it) (*it)->detach();
  return inner_html(d.root());
}

}  // namespace

// Leaving out script and style bodies changes nothing else of the tree, over documents built
// from the pieces where the tokenizer's states and the tree builder's modes meet.
TEST(Html, SkippedScriptStyleBodiesLeaveTheRestOfTheTree) {
  const std::vector<std::string> pieces = {
      "<script>", "</script>", "</script ", "</SCRIPT/>", "</scripts>", "</scrip", "<script x=\"</script>\">",
      "<style>", "</style>", "</style\t", "<!--", "-->", "--!>", "<!-->", "-", "<", "<script>a", "<p>text",
      "</p>", "<div class='c'>", "</div>", "<textarea>", "</textarea>", "<title>", "</title>", "<xmp>",
      "</xmp>", "<noscript>", "</noscript>", "<svg>", "</svg>", "<math>", "<select>", "</select>",
      "<table>", "<tr><td>", "</table>", "<frameset>", "<plaintext>", "<![CDATA[", "]]>", "<!x>", "<?p>",
      "<template>", "</template>", "<iframe>", "</iframe>", "<a href='x>y'>", "</a>", "<head>", "</head>",
      "<body>", "<br>", " ", "\n", "words", "<img src=i>", "<scr", "ipt>", "<!DOCTYPE html>",
      // foreign content: integration points, elements that break out of it, CDATA
      "<svg/>", "</math>", "<g>", "</g>", "<path/>", "<foreignObject>", "</foreignObject>", "<desc>",
      "</desc>", "<mi>", "</mi>", "<mglyph>", "<annotation-xml encoding=text/html>", "<font color=red>",
      "<b>", "</br>", "<option>", "<input>", "<style>x{}</style>", "<script>y()</script>"};
  std::mt19937 rng(7);
  for (int doc = 0; doc < 4000; ++doc) {
    std::string page;
    int n = 1 + static_cast<int>(rng() % 32);
    for (int k = 0; k < n; ++k) page += pieces[rng() % pieces.size()];
    EXPECT_EQ(without_script_style(page, Document::ScriptStyleText::Skip),
              without_script_style(page, Document::ScriptStyleText::Keep))
        << page;
  }
}

TEST(Html, SkippedScriptStyleBodiesKeepElementsAndAttributes) {
  Document d = Document::parse(
      "<style media=print>p{}</style><script src=a.js>if (a</b) x('<!--<script>'); </script>-->"
      "</script><p>after</p>",
      Document::ScriptStyleText::Skip);
  EXPECT_EQ(inner_html(*d.head()), "<style media=\"print\"></style><script src=\"a.js\"></script>");
  EXPECT_EQ(inner_html(*d.body()), "<p>after</p>");
}

// Past foreign content, a noscript or a select, the bodies of later script and style elements
// are still left out; where the bytes mislead the forecast, the page is parsed whole.
TEST(Html, SkippedBodiesPastForeignContentNoscriptAndSelect) {
  struct Case {
    const char* page;
    const char* body;
  };
  const Case cases[] = {
      // An SVG style is no raw text and keeps its text; the HTML script after it loses its body.
      {"<svg><style>.i{}</style><path/></svg><script>x()</script>",
       "<svg><style>.i{}</style><path></path></svg><script></script>"},
      {"<svg><foreignObject><style>p{}</style></foreignObject></svg><style>q{}</style>",
       "<svg><foreignObject><style></style></foreignObject></svg><style></style>"},
      {"<math><mi><script>a()</script></mi></math><p>b</p><script>c()</script>",
       "<math><mi><script></script></mi></math><p>b</p><script></script>"},
      {"<svg><![CDATA[<script>]]></svg><script>d()</script>",
       "<svg>&lt;script&gt;</svg><script></script>"},
      // A noscript's content is its text, script and all.
      {"<body><noscript><script>e()</script></noscript><script>f()</script>",
       "<noscript><script>e()</script></noscript><script></script>"},
      // A select ignores a style start tag, so its text is the select's.
      {"<select><style>g</style><script>h()</script></select><script>i()</script>",
       "<select>g<script></script></select><script></script>"},
      // Inside mi, an mglyph is MathML again: its style is no raw text. The forecast takes it
      // for HTML, the parse does not confirm it, and the page is parsed whole.
      {"<math><mi><mglyph><style>j</style></mglyph></mi></math><script>k()</script>",
       "<math><mi><mglyph><style>j</style></mglyph></mi></math><script>k()</script>"},
  };
  for (const Case& c : cases) {
    Document d = Document::parse(c.page, Document::ScriptStyleText::Skip);
    EXPECT_EQ(inner_html(*d.body()), c.body) << c.page;
  }
}

namespace {

// How many times the parser ran for the parse of `page`, and the tree's body.
struct CountedParse {
  std::size_t runs;
  std::string body;
};
CountedParse counted_parse(const std::string& page) {
  const std::size_t before = detail::parser_runs();
  Document d = Document::parse(page);
  return {detail::parser_runs() - before, inner_html(*d.body())};
}

std::string repeated(const std::string& unit, std::size_t times) {
  std::string s;
  for (std::size_t k = 0; k < times; ++k) s += unit;
  return s;
}

}  // namespace

// Hand-written and CMS markup leaves spans, superscripts and fonts open in paragraphs, items and
// cells, and forums leave a signature's font open between the tables of posts: the parser closes
// them with what holds them. Such pages were refused for a depth they do not have, or lost their
// links; they are parsed once, from their own bytes, with every element.
TEST(Html, SloppyOrdinaryPagesAreParsedFromTheirOwnBytes) {
  std::string forum;
  for (int k = 0; k < 200; ++k) {
    std::string n = std::to_string(k);
    forum += "<table class=post><tr><td>user" + n + "</td><td>Post with <a href=\"/t/" + n + "\">a link</a>.</td></tr>"
             "</table>-- <font color=#" + n + " size=2>signature " + n;
  }
  std::string crowded_link = "<p>see <a href=/l";
  for (int k = 0; k < 64; ++k) crowded_link += " data-k" + std::to_string(k) + "=1";
  crowded_link += ">the link</a></p>";
  struct Case {
    const char* what;
    std::string page;
    std::string element;  // the start of each one kept
    std::size_t count;
  } cases[] = {
      {"paragraphs with a span left open", repeated("<p><span class=s>text</p>", 2500), "<span", 2500},
      {"cells with a span left open", "<table>" + repeated("<tr><td><span>v</td>", 2500) + "</table>", "<span", 2500},
      {"items with a note left open", "<ul>" + repeated("<li>Note <sup>1</li>", 2500) + "</ul>", "<sup>", 2500},
      {"some such paragraphs among plain ones",
       repeated("<p><span class=s>text</p>", 1500) + repeated("<p>plain</p>", 15'000), "<span", 1500},
      {"a forum thread of tables with signature fonts left open", forum, "<a href", 200},
      {"a link of 64 attributes", crowded_link, "<a href", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountedParse parsed = counted_parse(c.page);
    EXPECT_EQ(parsed.runs, 1u);
    EXPECT_EQ(occurrences(parsed.body, c.element), c.count);
  }
}

// A long table whose cells and rows close themselves, as generated listings are written: the
// parse builds about a million nodes, which a count from the bytes had taken for more.
TEST(Html, LargeTablesOfOmittedEndTagsAreParsed) {
  std::string table = "<table>";
  for (int k = 0; k < 150'000; ++k) table += "<tr><td>" + std::to_string(k) + "<td>name<td>v";
  CountedParse parsed = counted_parse(table + "</table>");
  EXPECT_EQ(parsed.runs, 1u);
  EXPECT_EQ(occurrences(parsed.body, "<tr>"), 150'000u);
  EXPECT_EQ(occurrences(parsed.body, "<td>"), 450'000u);
}

// Pages that make the parser copy formatting elements millions of times, where a reading of the
// bytes sees none of it (a script's escapes, CDATA in svg), took gigabytes. The parse counts
// what it holds and ends at its budget, whatever hides the markup; nesting hidden the same way
// is refused too.
TEST(Html, HostilePagesEndAtTheirBudget) {
  for (const std::string& page : {cv::testing::hidden_behind_script_escapes(), cv::testing::hidden_in_cdata()}) {
    std::size_t share = 0;
    EXPECT_THAT(refusal(page, &share), ::testing::HasSubstr("MiB to parse"));
    // What the room of concurrent parses holds for it: three fit in a fraction of it.
    EXPECT_LT(share, 200u << 20);
  }
  EXPECT_THROW(Document::parse(cv::testing::kScriptEscapes + repeated("<div>", 200'000)), cv::Error);
}

// Noscript elements whose content, read as markup, hides the next one (a comment or an xmp
// left open) cost a whole parse each while they were renamed and parsed again: the parser
// reads them as raw text itself, so a page is parsed once and each one is its text, in the head
// and the body alike, whatever the page's size.
TEST(Html, NoscriptChainsAreParsedOnce) {
  struct Case {
    const char* what;
    std::string page;
    std::size_t noscripts;
  } cases[] = {
      {"comments in the body", "<p>text</p>" + repeated("<noscript><!--</noscript>", 10) + "<p>after</p>", 10},
      {"comments in the head", repeated("<noscript><!--</noscript>", 10) + "<body><p>after</p>", 10},
      {"xmp in the body", "<p>text</p>" + repeated("<noscript><xmp></noscript>", 12) + "<p>after</p>", 12},
      {"in front of a large body", repeated("<noscript><!--</noscript>", 10) + "<p>" + std::string(9u << 20, 'x') +
                                       "</p><p>after</p>", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = detail::parser_runs();
    Document d = Document::parse(c.page);
    EXPECT_EQ(detail::parser_runs() - before, 1u);
    const std::vector<Node*> noscripts = select_all(d.root(), "noscript");
    EXPECT_EQ(noscripts.size(), c.noscripts);
    for (const Node* n : noscripts) {
      ASSERT_EQ(n->child_count(), 1u);
      EXPECT_TRUE(n->first_child()->is_text());
    }
    EXPECT_THAT(inner_html(*d.body()), ::testing::EndsWith("<p>after</p>"));
  }
}

// A repeated attribute without a value left its name in the tokenizer's buffer when no parse
// error was recorded (as the program records none), and the next name was read onto it. With
// html5lib's duplicate-attribute cases of its tokenizer tests.
TEST(Html, RepeatedAttributesKeepTheNextOne) {
  std::string many = "<p";
  for (int k = 0; k < 20; ++k) many += " a" + std::to_string(k);
  const struct {
    std::string page;
    const char* body;
  } cases[] = {
      {"<p a a c>", "<p a=\"\" c=\"\"></p>"},
      {"<a href=/x rel rel title=kept>t</a>", "<a href=\"/x\" rel=\"\" title=\"kept\">t</a>"},
      {"<p a a/ c>", "<p a=\"\" c=\"\"></p>"},
      {"<p a a\tb a b=2 c=3>", "<p a=\"\" b=\"\" c=\"3\"></p>"},
      {"<p a A a=1 b>", "<p a=\"\" b=\"\"></p>"},
      // Past the tag's sixteenth attribute, where the names are looked up in a table.
      {many + " a3 a3 z>", "<p a0=\"\" a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" "
                        "a10=\"\" a11=\"\" a12=\"\" a13=\"\" a14=\"\" a15=\"\" a16=\"\" a17=\"\" a18=\"\" "
                        "a19=\"\" z=\"\"></p>"},
      // html5lib: "Repeated attr", "Duplicate different-case attributes", "Duplicate close tag
      // attributes".
      {"<h a='b' a='d'>", "<h a=\"b\"></h>"},
      {"<x x=1 x=2 X=3>", "<x x=\"1\"></x>"},
      {"<x></x x x>y", "<x></x>y"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_html(c.page), c.body) << c.page;
}

// Long ordinary pages are parsed whole: every link, code and emphasis of their article, in one
// run of the parser, and well inside the work a page may do.
TEST(Html, LongOrdinaryPagesKeepEveryFormattingElement) {
  for (const auto& page : cv::testing::long_pages()) {
    SCOPED_TRACE(page.what);
    CountedParse parsed = counted_parse(page.html);
    EXPECT_EQ(parsed.runs, 1u);
    EXPECT_LT(detail::parser_work(), page.html.size());
    EXPECT_EQ(occurrences(parsed.body, "<a href=\"/wiki/P"), page.paragraphs);
    EXPECT_EQ(occurrences(parsed.body, "<em>word"), page.paragraphs);
  }
}

// Markup that made the tree builder walk far for each small token, where nothing was allocated:
// an end tag in svg compared with every long name on the stack, text under a deep formatting
// element searched the stack from its bottom, end tags that close nothing walked 250 spans,
// formatting end tags walked a long list, tags compared each attribute with every one before.
// The walks that can be cheap are (the page parses in a few steps a byte); the others are
// counted, and the parse ends once it has done what the page's size allows. These took from
// seconds to minutes a megabyte; their time is measured in bench/hostile_inputs.cpp.
TEST(Html, TheParserCountsItsOwnWork) {
  const std::size_t bytes = 1u << 20;
  for (const auto& page : cv::testing::walking_pages(bytes)) {
    SCOPED_TRACE(page.what);
    if (page.parsed) {
      Document d = Document::parse(page.html);
      EXPECT_LT(detail::parser_work(), 4 * page.html.size());
      EXPECT_NE(d.body()->first_child(), nullptr);
    } else {
      EXPECT_THAT(refusal(page.html), ::testing::HasSubstr("more work than its size allows"));
    }
  }
  // Text under the deep formatting element costs the same at every length: twice the page is
  // twice the work.
  Document::parse(cv::testing::walking_pages(bytes)[2].html);
  const std::size_t once = detail::parser_work();
  Document::parse(cv::testing::walking_pages(2 * bytes)[2].html);
  EXPECT_LT(detail::parser_work(), 2 * once + once / 20);
}

// Comment threads whose wrappers are never closed nest a level deeper with every comment, and
// tables of one-character cells build a node for every few bytes: both were refused, for a
// depth of work or a memory they do not have. They parse whole.
TEST(Html, DeepThreadsAndDenseTablesParseWhole) {
  for (std::size_t comments : {700u, 1900u}) {
    SCOPED_TRACE(comments);
    Document d = Document::parse(cv::testing::comment_thread(comments));
    EXPECT_EQ(select_all(d.root(), "div.comment").size(), comments);
    EXPECT_EQ(select_all(d.root(), "div.body p").size(), 2 * comments);
    const Node* last = select_first(d.root(), "#c" + std::to_string(comments - 1));
    ASSERT_NE(last, nullptr);
    EXPECT_GT(tree_depth(*d.body()), comments);
  }
  const std::string table = cv::testing::one_character_cells(2u << 20);
  Document d = Document::parse(table);
  EXPECT_EQ(select_all(d.root(), "td").size(), occurrences(table, "<td>"));
  EXPECT_EQ(select_all(d.root(), "tr").size(), occurrences(table, "<tr>"));
}


#include "extract/tree_queries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace cv::extract;
using cv::html::Document;

namespace {

Document body_doc(const std::string& inner) { return Document::parse("<body>" + inner + "</body>"); }

}  // namespace

TEST(TreeQueries, TextMeasuresAndSearches) {
  Document d = body_doc("<p>  Hi <b>there</b></p><p>h\xC3\xA9llo w\xC3\xB6rld</p><p>a<b>b</b>c<!--x--></p>"
                        "<div><a>1</a><span><a>2</a></span></div>");
  Node* body = d.body();
  EXPECT_EQ(text_length(*body->child(0)), 7u);
  EXPECT_EQ(text_length(*body->child(1)), 11u);
  EXPECT_EQ(text_length(*body->child(0)->first_child()), 0u);
  std::string t;
  collect_text(*body->child(2), t);
  EXPECT_EQ(t, "abc");
  std::vector<Node*> as;
  find_descendants(*body->child(3), "a", as);
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0]->text_content(), "1");
  EXPECT_FALSE(has_descendant_tag(*body->child(2)->child(1), {"b", "a"}));
  EXPECT_TRUE(has_descendant_tag(*body->child(2), {"b"}));
  EXPECT_EQ(trim("\xE3\x80\x80 \xC2\xA0x y\t\xE2\x80\xA8"), "x y");

  Document svg = body_doc("<svg><foreignObject/></svg><img alt=a>");
  EXPECT_EQ(tag_name_lower(*svg.body()->child(0)->child(0)), "foreignobject");
  Node* img = svg.body()->child(1);
  set_attribute(*img, "src", "x");
  EXPECT_FALSE(img->has_attribute("src"));
}

// Trimming takes the text as valid UTF-8: a byte at or above 0x80 names the length of its
// sequence by its high bits (C0-DF two, E0-EF three, F0-FF four, and a stray continuation byte
// two) and the bits are taken unchecked; only a sequence cut short by the end of the text reads
// as U+FFFD, one byte long. Overlong forms of white space therefore trim.
TEST(TreeQueries, TrimTakesBadBytesByTheirFirstByte) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\xC9", "\xC9"},                      // cut short: U+FFFD, not the tab its bits spell
      {"a\xC2", "a\xC2"},                    // cut short at the end
      {"a\xE3\x80", "a\xE3\x80"},            // U+3000 cut short
      {"a\xE0\xA0", "a\xE0\xA0"},            // whose bits would spell a space
      {"\xFF", "\xFF"},                      // four bytes asked, one there
      {"a\xC0\xA0", "a"},                    // overlong space
      {"\xC0\xA0" "a", "a"},
      {"a\xE0\x80\xA0", "a"},                // three-byte overlong space
      {"\xF0\x80\x80\xA0" "a", "a"},          // four-byte overlong space
      {"\xE0\x82\x85" "a", "a"},              // overlong U+0085
      {"\x85" "a", "\x85" "a"},                // a stray continuation byte takes the next byte
      {"\x80 a", "a"},                         // ... and here spells a space with it
      {"\xC9 ", "\xC9"},                      // complete with the space: U+0260, the space trims
      {"\xFF\x80\x80\xA0", "\xFF\x80\x80\xA0"},  // high bits kept: no white space
      {"\xC3 x", "\xC3 x"},                   // the space taken as a continuation: U+00E0
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.want) << ::testing::PrintToString(c.text);
}

TEST(TreeQueries, PatternsAndKeys) {
  EXPECT_TRUE(matches(Pattern::NegativeClass, "recommended-posts"));
  EXPECT_TRUE(matches(Pattern::PositiveClass, "recommended-posts"));
  EXPECT_FALSE(matches(Pattern::NegativeClass, "UISCALE"));
  EXPECT_TRUE(matches(Pattern::NegativeClass, "uiScale"));
  struct {
    const char* text;
    std::size_t count;
  } cases[] = {{"Hello, world. Next", 2}, {"3,000", 0}, {"end.", 0}, {"Wait... what?", 3},
               {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82", 2}};
  for (auto& c : cases) EXPECT_EQ(count_matches(Pattern::Punctuation, c.text), c.count) << c.text;

  EXPECT_EQ(child_key("/", 1), "/1");
  EXPECT_EQ(child_key("/1\\0", 12), "/1\\0\\12");
  EXPECT_LT(child_key("/0", 10), child_key("/0\\1", 0));
  Document d = body_doc("<p>x</p><p>y</p>");
  EXPECT_EQ(node_key(*d.body()->child(1)), "/0\\1\\1");
}

// The punctuation count read in one pass agrees with the pattern's searches, and the counts of
// pieces join into the count of the whole text, wherever it is cut between characters: a
// full stop or comma at the end of one piece takes the first character of the next.
TEST(TreeQueries, PunctuationCountsJoin) {
  const std::vector<std::string> pieces = {
      ".", ",", "!", "?", " ", "a", "Z", "@", "[", "`", "{", "0", "9", "\n", "\r", std::string(1, '\0'),
      "\xE3\x80\x81", "\xE3\x80\x82", "\xEF\xBC\x8C", "\xEF\xBC\x8E", "\xEF\xBC\x81", "\xEF\xBC\x9F",
      "\xEF\xBC\x9E", "\xC3\xA9", "\xF0\x9F\x98\x80",
      // not UTF-8, or looser than it: the pattern engine's own reading decides
      "\x80", "\xE3\x80", "\xFF", "\xC1\xBF", "\xED\xA0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80"};
  std::mt19937 random(43);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int k = static_cast<int>(random() % 10); k > 0; --k) text += pieces[random() % pieces.size()];
    const std::size_t expected = count_matches(Pattern::Punctuation, text);
    ASSERT_EQ(PunctuationCount(text).matches(), expected) << ::testing::PrintToString(text);
    // Cut in up to three places, never before a continuation byte, and joined from the back.
    std::vector<std::size_t> cuts{0, text.size()};
    for (int k = 0; k < 3 && !text.empty(); ++k) {
      std::size_t at = random() % text.size();
      if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) cuts.push_back(at);
    }
    std::sort(cuts.begin(), cuts.end());
    PunctuationCount joined;
    for (std::size_t k = cuts.size() - 1; k-- > 0;)
      joined.prepend(PunctuationCount(std::string_view(text).substr(cuts[k], cuts[k + 1] - cuts[k])));
    ASSERT_EQ(joined.matches(), expected) << ::testing::PrintToString(text);
  }
}

// Of any set of nodes, the one whose key is least in byte order, found without building keys:
// positions of one and two digits side by side, where /1\10 and its subtree come between
// /1\1 and /1\1\0.
TEST(TreeQueries, FirstByKeyIsTheLeastKey) {
  std::string inner;
  for (int i = 0; i < 23; ++i) {
    inner += "<i>";
    for (int k = 0; k < (i * 7) % 13; ++k) inner += k % 4 ? "<b>x</b>" : "y";
    inner += "</i>";
  }
  Document d = body_doc(inner);
  std::vector<Node*> all;
  for (Node* n = &d.root(); n; n = cv::html::next_in_tree(n, &d.root())) all.push_back(n);
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::unordered_set<const Node*> some;
    for (int k = 1 + static_cast<int>(random() % 6); k > 0; --k) some.insert(all[random() % all.size()]);
    const Node* least = *std::min_element(some.begin(), some.end(),
                                          [](const Node* a, const Node* b) { return node_key(*a) < node_key(*b); });
    ASSERT_EQ(first_by_key(d.root(), some), least) << node_key(*least);
  }
  EXPECT_EQ(first_by_key(d.root(), {}), nullptr);
}

#include "extract/tree_queries.hpp"

#include <gtest/gtest.h>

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

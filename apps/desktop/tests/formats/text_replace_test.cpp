#include "formats/text_replace.hpp"

#include <gtest/gtest.h>

TEST(TextReplace, EveryOccurrenceLeftToRightAndNeverWhatItInserts) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
  };
  const Case cases[] = {
      {"a&b&&c", "&", "&amp;", "a&amp;b&amp;&amp;c"},  // what is inserted is not searched again
      {"aaaa", "aa", "b", "bb"},                       // without overlap
      {"aaa", "aa", "b", "ba"},
      {"xyz", "q", "-", "xyz"},
      {"xyz", "", "-", "xyz"},  // an empty text to find changes nothing
      {"key key", "key", "", " "},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    cv::text::replace_all(text, c.from, c.to);
    EXPECT_EQ(text, c.want) << c.text << " / " << c.from;
  }
}

#include <malloc.h>

#include <string>

#include <gtest/gtest.h>

#include "formats/html.hpp"
#include "support/long_pages.hpp"
#include "support/sanitized.hpp"

namespace {

// What the allocator has handed out and not taken back, in bytes.
std::size_t allocated() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

// The footprint is what the room keeps for a parsed tree while work on it goes on, so it must
// not fall short of what the tree really holds, nor claim much more: measured against the
// allocator's own count for trees of long texts, many small nodes, many attributes, deep nesting.
TEST(HtmlFootprint, MatchesWhatTheAllocatorHoldsForTheTree) {
  if (cv::testing::kSanitized) GTEST_SKIP() << "the sanitizers' allocator keeps its own counts";
  std::string texts = "<p>", small, attributes, deep;
  for (int k = 0; k < 2'000; ++k) texts += "A sentence of some length that goes on for a while. ";
  for (int k = 0; k < 100'000; ++k) small += "<span>x</span><br>";
  for (int k = 0; k < 20'000; ++k) attributes += "<a href=\"/a/long/address/" + std::to_string(k) + "\" class=c title=t>l</a>";
  for (int k = 0; k < 1'900; ++k) deep += "<div>";
  struct Case {
    const char* what;
    std::string page;
  } cases[] = {
      {"long texts", texts},
      {"many small nodes", small},
      {"many attributes", attributes},
      {"deep nesting", deep + "<p>x"},
      {"an ordinary long article", cv::testing::long_page_article(3300)},
  };
  for (const auto& c : cases) {
    const std::size_t before = allocated();
    auto doc = cv::html::Document::parse(c.page);
    const std::size_t held = allocated() - before;
    // The parse may leave a few blocks of its own behind (a thread's first buffers).
    EXPECT_GE(doc.footprint() + 4096, held) << c.what;
    EXPECT_LE(doc.footprint(), held + held / 10) << c.what;
  }
}

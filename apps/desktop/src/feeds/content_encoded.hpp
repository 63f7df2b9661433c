#pragma once
// The search for an RSS item's `content:encoded` in the document's text. The feed reader gives
// an item's elements but not this one as the document wrote it, so the text is searched: the
// item element where the item's URL first appears after the first item start tag, and in it the
// first content:encoded (a CDATA section as it stands, else the element's text unescaped); when
// that finds nothing, the item element where the URL's last path segment first appears, for a
// CDATA section of more than 100 bytes. A document is searched for the URL of every item, so
// the addresses are looked for all at once, in one pass for all that share their first bytes:
// a search from the start for each would grow with the square of the feed's size.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::rss {

// The raw `content:encoded` of the item whose URL is given, cut out of the document text.
std::optional<std::string> find_content_encoded(std::string_view feed_text, std::string_view item_url);

// find_content_encoded for each item of one document. The searches, which log nothing, run in the
// constructor; take(i) gives item i's answer with its log lines, so the lines come item by item.
// The texts must outlive the search.
class ContentSearch {
 public:
  ContentSearch(std::string_view feed_text, std::vector<std::string_view> item_urls);
  ~ContentSearch();
  ContentSearch(const ContentSearch&) = delete;
  ContentSearch& operator=(const ContentSearch&) = delete;

  // Once for each item.
  std::optional<std::string> take(std::size_t i);

 private:
  struct Found;
  std::unique_ptr<Found> found_;
};

}  // namespace cv::rss

#pragma once
// Cutting down the attributes of crowded start tags before a page is parsed. The parser checks
// each attribute of a tag against every earlier one (it keeps the first of a name), and merges
// the attributes of every later html or body tag into the first element the same way, so a tag
// with many thousands of attributes costs it time in their square.
//
// Only pages that carry a crowded tag are touched, and only those tags: an attribute is blanked
// out with spaces (the offsets of everything stay as they were) when the parser would drop it
// as a duplicate, or when kMaxAttributes (html_limits.hpp) names come before it, and every attribute
// of a crowded end tag. What is left parses to the same elements but for the attributes past
// those.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cv::html::detail {

class AttributeCap {
 public:
  // The visitor of walk_tags hands each start tag here (`name` lower-cased).
  void start_tag(const std::string& name, std::size_t begin, std::size_t count);
  // And each end tag: the parser reads its attributes the same way, then drops them all.
  void end_tag(std::size_t begin, std::size_t count);

  // Whether any tag, or the html or the body tags together, carry more than kMaxAttributes.
  bool needed() const;

  // `page` with the attributes past the cap blanked out; call only when needed().
  std::string thinned(std::string_view page) const;

 private:
  std::vector<std::size_t> crowded_;      // begins of other start tags over the cap
  std::vector<std::size_t> crowded_end_;  // and of end tags
  std::vector<std::size_t> html_, body_;
  std::size_t html_count_ = 0, body_count_ = 0;
};

}  // namespace cv::html::detail

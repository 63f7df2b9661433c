#pragma once
// Leaving the bodies of script and style elements out of a page before it is parsed: on heavy
// pages most of the parser's time goes into those bodies, which it reads one code point at a
// time, while a reader that drops the elements never looks at them.
//
// Which start tags the tree builder turns into raw-text script and style elements depends on
// where they stand (in foreign content they are SVG or MathML elements, a select ignores a
// style, a noscript's content is raw text), so the scan here is a forecast read from the bytes
// alone. Document::parse holds it against the parse of the shortened page and parses the page
// whole when it does not hold.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::html::detail {

class LeftOutBodies {
 public:
  struct Body {
    std::size_t begin, end;  // in the page, from just after the start tag's '>'
    bool script;             // a script element's (else a style element's)
  };

  // The page without the bodies, or nullopt when there is no non-empty body to leave out.
  static std::optional<LeftOutBodies> scan(std::string_view page);

  const std::string& text() const { return text_; }
  const std::vector<Body>& bodies() const { return bodies_; }
  // Where body k was, in the shortened text: just after its element's start tag.
  std::size_t point(std::size_t k) const { return bodies_[k].begin - removed_before_[k]; }
  // The offset in the shortened text of a page offset that lies in no body, or nullopt.
  std::optional<std::size_t> to_text(std::size_t page_offset) const;

 private:
  std::string text_;
  std::vector<Body> bodies_;
  std::vector<std::size_t> removed_before_;  // bytes of the bodies before body k
  std::size_t removed_total_ = 0;
};

}  // namespace cv::html::detail

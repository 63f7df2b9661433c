#pragma once
// Reading XML markup from the bytes where no parser has been run yet.
#include <cstddef>
#include <string_view>

namespace cv::xml_markup {

// The end of the document type declaration that starts at `from` ("<!DOCTYPE ..."): the index
// just past its closing '>', or npos when the text ends first. Its internal subset in brackets,
// quoted literals, comments and processing instructions may hold '>'; an apostrophe in a comment
// opens no literal.
inline std::size_t doctype_end(std::string_view s, std::size_t from) {
  int brackets = 0;
  char quote = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0 || s.compare(i, 2, "<?") == 0) {
      const bool pi = s[i + 1] == '?';
      const std::size_t e = s.find(pi ? "?>" : "-->", i + 2);
      if (e == std::string_view::npos) return e;
      i = e + (pi ? 1 : 2);  // the loop steps past the closing '>'
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace cv::xml_markup

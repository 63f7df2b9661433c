#pragma once
// Reading XML markup from the bytes where no parser has been run yet.
#include <cstddef>
#include <string_view>

namespace cv::xml_markup {

// The end of the comment ("<!--"), processing instruction ("<?") or CDATA section ("<![CDATA[")
// that starts at `from`: the index just past its close, npos when the text ends first, or `from`
// itself when none starts there. A comment runs to the first "-->" after its opening "<!--", so
// "<!-->" and "<!--->" open one and close nothing.
inline std::size_t unparsed_end(std::string_view s, std::size_t from) {
  auto past = [&](std::size_t open, std::string_view close) {
    const std::size_t e = s.find(close, from + open);
    return e == std::string_view::npos ? e : e + close.size();
  };
  if (s.compare(from, 4, "<!--") == 0) return past(4, "-->");
  if (s.compare(from, 2, "<?") == 0) return past(2, "?>");
  if (s.compare(from, 9, "<![CDATA[") == 0) return past(9, "]]>");
  return from;
}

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
    if (c == '<' && s.compare(i, 9, "<![CDATA[") != 0) {
      const std::size_t e = unparsed_end(s, i);
      if (e == std::string_view::npos) return e;
      if (e != i) {
        i = e - 1;  // the loop steps past the closing '>'
        continue;
      }
    }
    if (c == '"' || c == '\'') {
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

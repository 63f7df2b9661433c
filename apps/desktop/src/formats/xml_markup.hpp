#pragma once
// Reading XML markup from the bytes where no parser has been run yet.
#include <cstddef>
#include <string_view>

namespace cv::xml_markup {

// Control characters XML 1.0 allows nowhere, not even as a reference.
inline bool is_stray_control(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// The length in bytes of the character at `at` when XML 1.0 allows it nowhere and libxml2
// refuses it: a stray control character, or U+FFFE or U+FFFF in UTF-8; 0 for any other. The C1
// controls and the other noncharacters (U+FDD0, U+1FFFE, ...) are XML characters and are read.
inline std::size_t disallowed_at(std::string_view s, std::size_t at) {
  if (is_stray_control(s[at])) return 1;
  if (s[at] == '\xEF' && at + 2 < s.size() && s[at + 1] == '\xBF' && (s[at + 2] == '\xBE' || s[at + 2] == '\xBF'))
    return 3;
  return 0;
}

struct Section {
  std::string_view open, close;
};
inline constexpr Section kSections[] = {{"<!--", "-->"}, {"<?", "?>"}, {"<![CDATA[", "]]>"}};

// The index in kSections of the section that opens at `from`, or -1.
inline int section_at(std::string_view s, std::size_t from) {
  for (int k = 0; k < 3; ++k)
    if (s.compare(from, kSections[k].open.size(), kSections[k].open) == 0) return k;
  return -1;
}

// The end of the comment ("<!--"), processing instruction ("<?") or CDATA section ("<![CDATA[")
// that starts at `from`: the index just past its close, npos when the text ends first, or `from`
// itself when none starts there. A comment runs to the first "-->" after its opening "<!--", so
// "<!-->" and "<!--->" open one and close nothing.
inline std::size_t unparsed_end(std::string_view s, std::size_t from) {
  const int k = section_at(s, from);
  if (k < 0) return from;
  const std::size_t e = s.find(kSections[k].close, from + kSections[k].open.size());
  return e == std::string_view::npos ? e : e + kSections[k].close.size();
}

// The next place at or after a point that only moves forward where `find` finds something: found
// again only once the point has passed it, and never again once it is known to be nowhere
// (npos). A scan that asks at every step costs one pass over the text, not one per step.
template <class Find>
class Ahead {
 public:
  explicit Ahead(Find find) : find_(find) {}
  std::size_t from(std::size_t at) {
    if (!known_ || (next_ != std::string_view::npos && next_ < at)) {
      next_ = find_(at);
      known_ = true;
    }
    return next_;
  }

 private:
  Find find_;
  std::size_t next_ = 0;
  bool known_ = false;
};

// unparsed_end for a scan that asks at positions that never go back: the same answers, each
// closer looked for once per occurrence, so that a text of many sections left open ("<!-- >"
// repeated) is not searched to its end at each of them.
class UnparsedEnds {
 public:
  explicit UnparsedEnds(std::string_view s) : s_(s) {}
  std::size_t at(std::size_t from) {
    const int k = section_at(s_, from);
    if (k < 0) return from;
    const std::size_t e = closers_[k].from(from + kSections[k].open.size());
    return e == std::string_view::npos ? e : e + kSections[k].close.size();
  }

 private:
  struct Finder {
    std::string_view s, close;
    std::size_t operator()(std::size_t at) const { return s.find(close, at); }
  };
  std::string_view s_;
  Ahead<Finder> closers_[3] = {Ahead<Finder>({s_, kSections[0].close}), Ahead<Finder>({s_, kSections[1].close}),
                               Ahead<Finder>({s_, kSections[2].close})};
};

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

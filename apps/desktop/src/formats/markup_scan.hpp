#pragma once
// Reading markup from the bytes, the way the HTML tokenizer reads it in its data state: the
// steps that the parser's linear pre-scans (crowded tags, left-out bodies) share.
// Each takes the index just after what opened the construct and returns the index after it.
#include <cstddef>
#include <string>
#include <string_view>

namespace cv::html::detail {

inline bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether s[pos..] starts with the lower-case `lit`, ASCII case-insensitively.
bool iequals_at(std::string_view s, std::size_t pos, std::string_view lit);

// After "<!" or "<?" or a "</" without a name: the bogus comment ends at the next ">".
std::size_t skip_to_gt(std::string_view s, std::size_t i);

// After "<!--": the comment ends at "-->", "--!>", or at once with ">" or "->".
std::size_t skip_comment(std::string_view s, std::size_t i);

// Raw text runs to the first "</name" followed by white space, "/" or ">": the offset of that
// end tag, or the end of the input.
std::size_t skip_raw_text(std::string_view s, std::size_t i, std::string_view name);

// Script data runs to the first "</script" followed by white space, "/" or ">" outside the
// double-escaped section that "<!--" then "<script" opens: the offset of that end tag, or the
// end of the input.
std::size_t skip_script_data(std::string_view s, std::size_t i);

// Tokenises one tag from its name's first character (quoted attribute values only after "=" of
// a named attribute), appending its lower-cased name to `name`. Returns the index after the
// tag, or npos when the input ends inside it (the tokenizer then drops the tag). Each attribute
// the tag completes is passed to `attribute(begin, name_end, end)`: its name is s[begin,
// name_end), and s[begin, end) is all of it up to the end of its value.
template <class OnAttribute>
std::size_t scan_tag(std::string_view s, std::size_t i, std::string& name, bool& self_closing,
                     OnAttribute&& attribute) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = s.size();
  while (i < n && !ascii_space(s[i]) && s[i] != '/' && s[i] != '>') name += ascii_lower(s[i++]);
  enum { BeforeName, Name, AfterName, BeforeValue, Unquoted } st = BeforeName;
  std::size_t begin = 0, name_end = 0;  // of the attribute being read
  while (i < n) {
    char c = s[i];
    switch (st) {
      case BeforeName:
      case AfterName:
        if (ascii_space(c)) break;
        if (st == AfterName && c != '=') attribute(begin, name_end, name_end);
        if (c == '/') {
          if (i + 1 < n && s[i + 1] == '>') {
            self_closing = true;
            return i + 2;
          }
          st = BeforeName;
          break;
        }
        if (c == '>') return i + 1;
        if (c == '=' && st == AfterName) {
          st = BeforeValue;
          break;
        }
        begin = i;
        st = Name;
        break;
      case Name:
        if (ascii_space(c) || c == '/' || c == '>' || c == '=') name_end = i;
        if (ascii_space(c)) st = AfterName;
        else if (c == '/') {
          attribute(begin, name_end, i);
          if (i + 1 < n && s[i + 1] == '>') {
            self_closing = true;
            return i + 2;
          }
          st = BeforeName;
        } else if (c == '>') {
          attribute(begin, name_end, i);
          return i + 1;
        } else if (c == '=') st = BeforeValue;
        break;
      case BeforeValue:
        if (ascii_space(c)) break;
        if (c == '"' || c == '\'') {
          std::size_t q = s.find(c, i + 1);
          if (q == npos) return npos;
          i = q;
          attribute(begin, name_end, q + 1);
          st = BeforeName;
          break;
        }
        if (c == '>') {
          attribute(begin, name_end, i);
          return i + 1;
        }
        st = Unquoted;
        break;
      case Unquoted:
        if (ascii_space(c) || c == '>') attribute(begin, name_end, i);
        if (ascii_space(c)) st = BeforeName;
        else if (c == '>') return i + 1;
        break;
    }
    ++i;
  }
  return npos;
}

inline std::size_t scan_tag(std::string_view s, std::size_t i, std::string& name, bool& self_closing) {
  return scan_tag(s, i, name, self_closing, [](std::size_t, std::size_t, std::size_t) {});
}

// The elements whose content the tokenizer reads as raw text or RCDATA when the tree builder
// inserts them as HTML elements (noscript aside: that depends on the scripting flag).
bool raw_text_tag(std::string_view tag);

// Where a tag begins (its '<') and how many attributes it carries, duplicates included.
struct TagAttributes {
  std::size_t begin;
  std::size_t count;
};

// Walks the tags of `s` as the tokenizer meets them in its data state, passing over comments,
// doctypes, processing instructions and bogus comments. For each tag the visitor's
//   std::size_t start_tag(const std::string& name, bool self_closing, std::size_t after,
//                         TagAttributes attributes)
//   std::size_t end_tag(const std::string& name, std::size_t after, TagAttributes attributes)
// get its lower-cased name and the index after it (npos when the end of the input cuts the
// tag off) and return where to go on (past raw text, say), or npos to stop. Its
// `bool cdata() const` says whether "<![CDATA[" opens a CDATA section (in foreign content). A
// visitor that also has `void markup(std::size_t begin, std::size_t after)` is shown every other
// construct it passes over (comment, doctype, CDATA section, bogus comment): where its '<' is and
// the index after it.
template <class Visitor>
void walk_tags(std::string_view s, Visitor& v) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t lt = s.find('<', i);
    if (lt == npos || lt + 1 >= n) return;
    char c = s[lt + 1];
    std::string name;
    bool self_closing = false;
    std::size_t attributes = 0;
    auto count = [&attributes](std::size_t, std::size_t, std::size_t) { ++attributes; };
    if (ascii_alpha(c)) {
      std::size_t after = scan_tag(s, lt + 1, name, self_closing, count);
      i = v.start_tag(name, self_closing, after, TagAttributes{lt, attributes});
    } else if (c == '/' && lt + 2 < n && ascii_alpha(s[lt + 2])) {
      std::size_t after = scan_tag(s, lt + 2, name, self_closing, count);
      i = v.end_tag(name, after, TagAttributes{lt, attributes});
    } else if (c == '/' || c == '?' || c == '!') {
      if (c != '!') {
        i = skip_to_gt(s, lt + 2);
      } else if (s.compare(lt + 2, 2, "--") == 0) {
        i = skip_comment(s, lt + 4);
      } else if (s.compare(lt + 2, 7, "[CDATA[") == 0 && v.cdata()) {
        std::size_t close = s.find("]]>", lt + 9);
        i = close == npos ? n : close + 3;
      } else {
        i = skip_to_gt(s, lt + 2);
      }
      if constexpr (requires { v.markup(lt, i); }) v.markup(lt, i);
    } else {
      i = lt + 1;
    }
    if (i == npos) return;
  }
}

}  // namespace cv::html::detail

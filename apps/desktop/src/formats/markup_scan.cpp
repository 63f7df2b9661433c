/*
 * Finds where a comment, raw text or script data ends by stepping through the bytes, without
 * building a tree. The skip functions take an index no greater than the input's length and give
 * back that length when the closing mark is missing. The end-tag tests rest on iequals_at, which
 * checks the bounds before it reads.
 */
#include "formats/markup_scan.hpp"

namespace cv::html::detail {

// Only `s` is lower-cased, so an upper-case letter in `lit` would never match.
bool iequals_at(std::string_view s, std::size_t pos, std::string_view lit) {
  if (pos + lit.size() > s.size()) return false;
  for (std::size_t i = 0; i < lit.size(); ++i)
    if (ascii_lower(s[pos + i]) != lit[i]) return false;
  return true;
}

std::size_t skip_to_gt(std::string_view s, std::size_t i) {
  std::size_t gt = s.find('>', i);
  return gt == std::string_view::npos ? s.size() : gt + 1;
}

std::size_t skip_comment(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '>') return i + 1;
  if (s.compare(i, 2, "->") == 0) return i + 2;
  // The search starts at i itself, so in "<!---->" the dashes right after the opening already
  // close the comment: i is 4 and 7 comes back.
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s.compare(k, 3, "-->") == 0) return k + 3;
    if (s.compare(k, 4, "--!>") == 0) return k + 4;
  }
  return s.size();
}

std::size_t skip_raw_text(std::string_view s, std::size_t i, std::string_view name) {
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t lt = s.find("</", i);
    if (lt == std::string_view::npos) return n;
    // For the name "style", "</styles>" is passed over because an "s" stands at `after`.
    std::size_t after = lt + 2 + name.size();
    if (iequals_at(s, lt + 2, name) &&
        (after >= n || ascii_space(s[after]) || s[after] == '/' || s[after] == '>'))
      return lt;
    i = lt + 2;
  }
  return n;
}

std::size_t skip_script_data(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  enum { Data, Escaped, EscapedDash, EscapedDashDash, Double, DoubleDash, DoubleDashDash } st = Data;
  auto delimiter = [&](std::size_t k) { return k < n && (ascii_space(s[k]) || s[k] == '/' || s[k] == '>'); };
  auto script_end_tag = [&](std::size_t lt) {
    return s.compare(lt, 2, "</") == 0 && iequals_at(s, lt + 2, "script") && delimiter(lt + 8);
  };
  while (i < n) {
    char c = s[i];
    switch (st) {
      case Data:
        if (c != '<') break;
        if (script_end_tag(i)) return i;
        if (s.compare(i, 4, "<!--") == 0) {
          // The dashes of "<!--" already count towards "-->", so "<!-->" is back in Data at its
          // ">".
          st = EscapedDashDash;
          i += 4;
          continue;
        }
        break;
      case Escaped:
      case EscapedDash:
      case EscapedDashDash:
        if (c == '-') {
          st = st == Escaped ? EscapedDash : EscapedDashDash;
        } else if (c == '>' && st == EscapedDashDash) {
          st = Data;
        } else if (c == '<') {
          if (script_end_tag(i)) return i;
          st = Escaped;
          if (iequals_at(s, i + 1, "script") && delimiter(i + 7)) {
            st = Double;
            i += 8;
            continue;
          }
        } else {
          st = Escaped;
        }
        break;
      case Double:
      case DoubleDash:
      case DoubleDashDash:
        if (c == '-') {
          st = st == Double ? DoubleDash : DoubleDashDash;
        } else if (c == '>' && st == DoubleDashDash) {
          st = Data;
        } else if (c == '<') {
          st = Double;
          if (script_end_tag(i)) {
            // Here an end tag closes only the inner script: "<!--<script></script></script>"
            // enters Double and goes on at 12, falls back to Escaped and goes on at 21, and 21 is
            // returned for the second end tag.
            st = Escaped;
            i += 9;
            continue;
          }
        } else {
          st = Double;
        }
        break;
    }
    ++i;
  }
  return n;
}

bool raw_text_tag(std::string_view t) {
  return t == "script" || t == "style" || t == "textarea" || t == "title" || t == "xmp" ||
         t == "iframe" || t == "noembed" || t == "noframes";
}

}  // namespace cv::html::detail

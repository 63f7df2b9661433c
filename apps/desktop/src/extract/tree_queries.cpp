#include "extract/tree_queries.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "formats/utf8.hpp"

namespace cv::extract {
namespace {

// Decodes the scalar value starting at s[i] (valid UTF-8 assumed) and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const utf8::Decoded d = utf8::decode_at(s, i, utf8::BadBytes::CutIsReplacement);
  len = d.size;
  return d.value;
}

const RE2& pattern(Pattern p) {
  // Compiled once, on first use, under the guard of static initialisation; RE2 objects are
  // safe to match from many threads at once.
  static const RE2 unlikely(
      "combx|comment|community|disqus|extra|foot|header|menu|remark|rss|shoutbox|sidebar|"
      "sponsor|ad-break|agegate|pagination|pager|popup|tweet|twitter|ssba");
  static const RE2 likely("and|article|body|column|main|shadow|content|hentry");
  static const RE2 positive(
      "article|body|content|entry|hentry|main|page|pagination|post|text|blog|story");
  static const RE2 negative(
      "combx|comment|com|contact|foot|footer|footnote|masthead|media|meta|outbrain|promo|"
      "related|scroll|shoutbox|sidebar|sponsor|shopping|tags|tool|widget|form|textfield|"
      "uiScale|hidden");
  static const RE2 punctuation(
      "([\xE3\x80\x81\xE3\x80\x82\xEF\xBC\x8C\xEF\xBC\x8E\xEF\xBC\x81\xEF\xBC\x9F]|"
      "\\.[^A-Za-z0-9]|,[^0-9]|!|\\?)");
  switch (p) {
    case Pattern::UnlikelyBlock: return unlikely;
    case Pattern::LikelyBlock: return likely;
    case Pattern::PositiveClass: return positive;
    case Pattern::NegativeClass: return negative;
    case Pattern::Punctuation: break;
  }
  return punctuation;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len;
    if (!utf8::is_white_space(decode_at(s, b, len))) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    if (!utf8::is_white_space(decode_at(s, start, len))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string lower_for_ascii_match(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if (t.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> tag_name_lower(const Node& n) {
  if (!n.is_element()) return std::nullopt;
  return lower_for_ascii_match(n.tag());
}

std::optional<std::string> attribute_value(const Node& n, std::string_view name) {
  if (!n.is_element()) return std::nullopt;
  return n.attribute(name);
}

void set_attribute(Node& n, std::string_view name, std::string value) {
  if (n.is_element() && n.has_attribute(name)) n.set_attribute(name, std::move(value));
}

void remove_attribute(Node& n, std::string_view name) {
  if (n.is_element()) n.remove_attribute(name);
}

// Only elements and the document have children, so walking every descendant is walking
// "through elements only".
void collect_text(const Node& n, std::string& out) {
  for (const Node* d = html::next_in_tree(&n, &n); d; d = html::next_in_tree(d, &n))
    if (d->is_text()) out += d->data();
}

std::size_t text_length(const Node& n) {
  std::size_t total = 0;
  for (const Node* d = html::next_in_tree(&n, &n); d; d = html::next_in_tree(d, &n))
    if (d->is_text()) total += char_count(trim(d->data()));
  return total;
}

void find_descendants(const Node& n, std::string_view tag, std::vector<Node*>& out) {
  for (Node* d = html::next_in_tree(&n, &n); d; d = html::next_in_tree(d, &n))
    if (d->is_element() && tag_name_lower(*d) == tag) out.push_back(d);
}

bool has_descendant_tag(const Node& n, const std::vector<std::string_view>& tags) {
  for (const Node* d = html::next_in_tree(&n, &n); d; d = html::next_in_tree(d, &n)) {
    if (!d->is_element()) continue;
    auto name = tag_name_lower(*d);
    if (std::find(tags.begin(), tags.end(), *name) != tags.end()) return true;
  }
  return false;
}

std::string child_key(std::string_view parent, std::size_t position) {
  std::string k(parent);
  if (k.empty() || (k.back() != '/' && k.back() != '\\')) k += '\\';
  k += std::to_string(position);
  return k;
}

std::string node_key(const Node& n) {
  std::vector<std::size_t> path;
  for (const Node* p = &n; p->parent(); p = p->parent()) path.push_back(p->index());
  std::string k = "/";
  for (auto it = path.rbegin(); it != path.rend(); ++it) k = child_key(k, *it);
  return k;
}

bool matches(Pattern p, std::string_view text) { return RE2::PartialMatch(text, pattern(p)); }

std::size_t count_matches(Pattern p, std::string_view text) {
  const RE2& re = pattern(p);
  std::size_t count = 0, pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    ++count;
    std::size_t end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    pos = end > pos ? end : pos + 1;
  }
  return count;
}

}  // namespace cv::extract

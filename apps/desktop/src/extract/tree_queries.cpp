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

// The bytes the pattern engine takes for one character at s[i], the way it reads text that may
// not be valid UTF-8: an ASCII byte, or a lead byte from 0xC2 to 0xF4 with its count of
// continuation bytes (looser than UTF-8 itself: surrogates, overlong forms of three and four
// bytes and values past U+10FFFF pass); 0 when there is none, and no character class matches.
std::size_t engine_character_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return len;
}

// Whether one of the six ideographic and fullwidth marks starts at s[i].
bool wide_mark_at(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size()) return false;
  auto b = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
       b2 = static_cast<unsigned char>(s[i + 2]);
  return (b == 0xE3 && b1 == 0x80 && (b2 == 0x81 || b2 == 0x82)) ||
         (b == 0xEF && b1 == 0xBC && (b2 == 0x8C || b2 == 0x8E || b2 == 0x81 || b2 == 0x9F));
}

bool ascii_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool ascii_letter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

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
  // Written in one string: child_key of each step would copy the key built so far.
  std::string k = "/";
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (it != path.rbegin()) k += '\\';
    k += std::to_string(*it);
  }
  return k;
}

Node* first_by_key(Node& root, const std::unordered_set<const Node*>& nodes) {
  if (nodes.empty()) return nullptr;
  if (nodes.count(&root)) return &root;
  // Below a node, the keys of its children differ first in their positions' digits, and a
  // digit sorts before the backslash that starts a deeper step. So child x comes first, then
  // the children whose positions extend x's digits (10x .. 10x+9, each with what comes under
  // it), and only then the nodes below child x: after /1 come /10, /10\0, /11 ... and then
  // /1\0. Position 0 has no extensions, as positions have no leading zeros.
  enum Kind { Children, Position };
  struct Task {
    Kind kind;
    const Node* node;   // Children: the node; Position: the parent
    std::size_t x = 0;  // Position: the child's position
  };
  std::vector<Task> todo{{Children, &root}};
  while (!todo.empty()) {
    Task t = todo.back();
    todo.pop_back();
    const std::size_t count = t.node->child_count();
    if (t.kind == Children) {
      for (std::size_t x = std::min<std::size_t>(count, 10); x-- > 0;) todo.push_back({Position, t.node, x});
      continue;
    }
    Node* c = t.node->child(t.x);
    if (nodes.count(c)) return c;
    todo.push_back({Children, c});
    if (t.x > 0)
      for (std::size_t d = 10; d-- > 0;)
        if (t.x * 10 + d < count) todo.push_back({Position, t.node, t.x * 10 + d});
  }
  return nullptr;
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

PunctuationCount::PunctuationCount() : count_{0, 0, 0}, exit_{Free, AfterStop, AfterComma} {}

PunctuationCount::PunctuationCount(std::string_view text) {
  const Reading free = read(text, 0, Free);
  count_[Free] = free.count;
  exit_[Free] = free.exit;
  // Entered after a mark, the reading differs from the free one at the first character only:
  // it either completes the mark into a match and goes on free after that character, or the
  // mark lapses and the free reading is what follows.
  const std::size_t len = engine_character_at(text, 0);
  const auto b = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  Reading rest = free;  // the free reading from after the first character
  if (len > 0) {
    if (b == '.' || b == ',') rest = read(text, len, Free);
    else if (b == '!' || b == '?' || wide_mark_at(text, 0)) --rest.count;
    // else the free reading passed the character by without a match
  }
  for (State mark : {AfterStop, AfterComma}) {
    if (text.empty()) {
      count_[mark] = 0;
      exit_[mark] = mark;
      continue;
    }
    bool completes = len > 0 && !ascii_digit(b) && (mark == AfterComma || !ascii_letter(b));
    count_[mark] = completes ? rest.count + 1 : free.count;
    exit_[mark] = completes ? rest.exit : free.exit;
  }
}

void PunctuationCount::prepend(const PunctuationCount& before) {
  std::array<std::size_t, kStates> count;
  std::array<State, kStates> exit;
  for (int s = 0; s < kStates; ++s) {
    State mid = before.exit_[s];
    count[s] = before.count_[s] + count_[mid];
    exit[s] = exit_[mid];
  }
  count_ = count;
  exit_ = exit;
}

// The pattern's alternatives each start at their own first byte: one of six ideographic and
// fullwidth marks, "!" or "?" (a match by itself), or "." and "," (a match with the character
// after, unless that is a letter or digit, or a digit). Where no match starts, the search goes
// on at the next byte.
PunctuationCount::Reading PunctuationCount::read(std::string_view s, std::size_t i, State state) {
  std::size_t count = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (state != Free) {
      std::size_t len = engine_character_at(s, i);
      bool completes = len > 0 && !ascii_digit(b) && (state == AfterComma || !ascii_letter(b));
      state = Free;
      if (completes) {
        ++count;
        i += len;
      }
      continue;  // else this byte is read again, where a match may start
    }
    if (b == '.') {
      state = AfterStop;
    } else if (b == ',') {
      state = AfterComma;
    } else if (b == '!' || b == '?') {
      ++count;
    } else if ((b == 0xE3 || b == 0xEF) && wide_mark_at(s, i)) {
      ++count;
      i += 3;
      continue;
    }
    ++i;
  }
  return {count, state};
}

}  // namespace cv::extract

#include "articles/image_candidates.hpp"

#include <cstring>
#include <vector>

namespace cv {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether s is name, compared as the tokenizer does (ASCII letters in any case).
bool is_name(std::string_view s, std::string_view name) {
  if (s.size() != name.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// One attribute of a start tag, as offsets into the tag's text.
struct Attribute {
  std::size_t begin = 0;     // its name's first character
  std::size_t name_end = 0;
  std::size_t value_begin = npos;  // inside the quotes; npos when it has no value
  std::size_t end = 0;       // after its value (and the closing quote)
};

// Reads the attributes of the start tag in text from pos (just after its name) as the HTML
// tokenizer does, calling on(attribute) for each in order; answers the offset after the tag's
// closing ">", or npos when the text ends inside the tag.
template <class F>
std::size_t read_attributes(std::string_view text, std::size_t pos, F&& on) {
  const std::size_t n = text.size();
  for (;;) {
    // A "/" that does not close the tag is read past, as a blank.
    while (pos < n && (is_space(text[pos]) || text[pos] == '/')) {
      if (text[pos] == '/' && pos + 1 < n && text[pos + 1] == '>') return pos + 2;
      ++pos;
    }
    if (pos >= n) return npos;
    if (text[pos] == '>') return pos + 1;
    Attribute a;
    a.begin = pos++;  // the first character belongs to the name, even "="
    while (pos < n && !is_space(text[pos]) && text[pos] != '/' && text[pos] != '>' && text[pos] != '=') ++pos;
    a.name_end = a.end = pos;
    std::size_t p = pos;
    while (p < n && is_space(text[p])) ++p;
    if (p < n && text[p] == '=') {
      ++p;
      while (p < n && is_space(text[p])) ++p;
      if (p >= n) return npos;
      if (text[p] == '"' || text[p] == '\'') {
        const std::size_t close = text.find(text[p], p + 1);
        if (close == npos) return npos;
        a.value_begin = p + 1;
        pos = close + 1;
      } else {
        a.value_begin = p;  // unquoted, or empty before the ">"
        while (p < n && !is_space(text[p]) && text[p] != '>') ++p;
        pos = p;
      }
      a.end = pos;
    }
    on(a);
  }
}

}  // namespace

void drop_image_candidates(std::string& tag) {
  const std::string_view text(tag);
  // "<imgx" is another element.
  if (text.size() < 5 || !text.starts_with("<img") || !(is_space(text[4]) || text[4] == '/')) return;
  std::vector<Attribute> drop;
  read_attributes(text, 4, [&](const Attribute& a) {
    const std::string_view name = text.substr(a.begin, a.name_end - a.begin);
    if (is_name(name, "srcset") || is_name(name, "sizes")) drop.push_back(a);
  });
  if (drop.empty()) return;

  // Each attribute goes with the blanks that set it apart, one side's: those after it when
  // more follows, else those before it when the tag ends right after it. No two names run
  // together and no unquoted value takes in a "/".
  std::string out;
  out.reserve(tag.size());
  std::size_t kept = 0;
  for (const Attribute& a : drop) {
    std::size_t from = a.begin, to = a.end;
    std::size_t after = to;
    while (after < text.size() && is_space(text[after])) ++after;
    if (after > to) {
      to = after;
    } else if (to < text.size() && text[to] == '>') {
      while (from > kept && is_space(text[from - 1])) --from;
    }
    out.append(text, kept, from - kept);
    kept = to;
  }
  out.append(text, kept, npos);
  tag = std::move(out);
}

void PictureSources::copy(std::string& out, std::string_view text, bool drop) {
  const std::size_t n = text.size();
  std::size_t kept = 0;  // text[kept, pos) is still to be copied
  std::size_t pos = 0;
  while (pos < n) {
    const void* hit = std::memchr(text.data() + pos, '<', n - pos);
    if (!hit) break;
    const std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    pos = lt + 1;
    if (text.substr(lt, 4) == "<!--") {
      // A comment's tags are no elements.
      const std::size_t close = text.find("-->", lt + 4);
      pos = close == npos ? n : close + 3;
      continue;
    }
    const bool end_tag = pos < n && text[pos] == '/';
    std::size_t name_begin = end_tag ? pos + 1 : pos;
    if (name_begin >= n || !is_ascii_alpha(text[name_begin])) continue;
    std::size_t name_end = name_begin;
    while (name_end < n && !is_space(text[name_end]) && text[name_end] != '/' && text[name_end] != '>') ++name_end;
    const std::string_view name = text.substr(name_begin, name_end - name_begin);
    if (is_name(name, "picture")) {
      in_picture_ = !end_tag;
      media_depth_ = 0;
    } else if (!in_picture_) {
      continue;
    } else if (is_name(name, "video") || is_name(name, "audio")) {
      media_depth_ = end_tag ? (media_depth_ > 0 ? media_depth_ - 1 : 0) : media_depth_ + 1;
    } else if (drop && !end_tag && media_depth_ == 0 && is_name(name, "source")) {
      const std::size_t after = read_attributes(text, name_end, [](const Attribute&) {});
      if (after == npos) continue;  // the text ends inside it: the image is in one of its values
      out.append(text, kept, lt - kept);
      kept = pos = after;
    }
  }
  out.append(text, kept, npos);
}

}  // namespace cv

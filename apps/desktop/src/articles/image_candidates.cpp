#include "articles/image_candidates.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/ascii_text.hpp"

namespace cv {

namespace {

constexpr std::size_t npos = std::string_view::npos;

using ascii::is_space;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether two names are one to the tokenizer (ASCII letters in any case).
bool is_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool starts_with_name(std::string_view s, std::string_view name) {
  return s.size() >= name.size() && is_name(s.substr(0, name.size()), name);
}

using Attribute = TagAttribute;

// The next "<" of text at or after pos that is no comment's opening (a comment's tags are no
// elements), pos set after it; npos at the end of the text.
std::size_t next_tag_open(std::string_view text, std::size_t& pos) {
  const std::size_t n = text.size();
  while (pos < n) {
    const void* hit = std::memchr(text.data() + pos, '<', n - pos);
    if (!hit) break;
    const std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    pos = lt + 1;
    if (text.substr(lt, 4) != "<!--") return lt;
    const std::size_t close = text.find("-->", lt + 4);
    pos = close == npos ? n : close + 3;
  }
  pos = n;
  return npos;
}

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
        a.value_end = close;
        pos = close + 1;
      } else {
        a.value_begin = p;  // unquoted, or empty before the ">"
        while (p < n && !is_space(text[p]) && text[p] != '>') ++p;
        a.value_end = pos = p;
      }
      a.end = pos;
    }
    on(a);
  }
}

// Whether a `src` value leaves the image to a script: empty, or a data: picture standing in.
bool stands_in(std::string_view value) {
  value = ascii::trim(value);
  return value.empty() || starts_with_name(value, "data:");
}

bool holds_placeholder(std::string_view value) { return value.starts_with("{{img:") || value.starts_with("{{asset:"); }

// Whether a class attribute names lazy loading: a class name holding "lazy" in any case
// ("lazy", "lazyload", "js-lazy-image").
bool names_lazy(std::string_view classes) {
  for (std::size_t i = 0; i + 4 <= classes.size(); ++i)
    if (is_name(classes.substr(i, 4), "lazy")) return true;
  return false;
}

// Where the address of a lazy-loaded image stands, by the attributes its scripts read, in the
// order they are taken; the last holds a candidate list.
constexpr std::string_view kLazyCandidates = "data-srcset";
constexpr std::string_view kLazySources[] = {"data-src", "data-lazy-src", "data-original", kLazyCandidates};

// Picks the attribute that holds the image's address (see ImageTag).
void read_source(ImageTag& tag) {
  tag.src = tag.source = -1;
  tag.address = {};
  auto index_of = [&](std::string_view name) {
    const Attribute* a = tag.attribute(name);
    return a ? static_cast<int>(a - tag.attributes.data()) : -1;
  };
  tag.src = index_of("src");
  const auto lazy = lazy_source([&](std::string_view name) -> std::optional<std::string_view> {
    const Attribute* a = tag.attribute(name);
    if (!a) return std::nullopt;
    return tag.value(*a);
  });
  if (lazy) {
    tag.source = index_of(lazy->name);
    tag.address = lazy->address;
  } else if (tag.src >= 0) {
    tag.source = tag.src;
    tag.address = tag.value(tag.attributes[tag.src]);
  }
}

}  // namespace

// The candidate of a srcset list with the largest width or density ("a.png 1x, b.png 2x" gives
// b.png; one without a descriptor is 1x), the first of equals. Read as the list's parser does:
// a candidate's address runs to a blank, and a comma at its end ends the candidate.
std::string_view best_candidate(std::string_view list, UsableAddress usable) {
  std::string_view best;
  double best_size = -1;
  bool best_width = false;
  std::size_t pos = 0;
  const std::size_t n = list.size();
  while (pos < n) {
    while (pos < n && (is_space(list[pos]) || list[pos] == ',')) ++pos;
    if (pos >= n) break;
    std::size_t url_end = pos;
    while (url_end < n && !is_space(list[url_end])) ++url_end;
    std::string_view url = list.substr(pos, url_end - pos);
    std::string_view descriptor;
    pos = url_end;
    if (url.ends_with(',')) {
      while (url.ends_with(',')) url.remove_suffix(1);
    } else {
      std::size_t d = pos;
      int parens = 0;
      while (pos < n && (parens > 0 || list[pos] != ',')) {
        if (list[pos] == '(') ++parens;
        else if (list[pos] == ')' && parens > 0) --parens;
        ++pos;
      }
      descriptor = ascii::trim(list.substr(d, pos - d));
    }
    if (url.empty() || (usable && !usable(url))) continue;
    double size = 1;
    bool width = false;
    if (!descriptor.empty() && (descriptor.back() == 'w' || descriptor.back() == 'x' || descriptor.back() == 'W' ||
                                descriptor.back() == 'X')) {
      width = descriptor.back() == 'w' || descriptor.back() == 'W';
      size = std::strtod(std::string(descriptor.substr(0, descriptor.size() - 1)).c_str(), nullptr);
    }
    // Widths outrank densities: a list of widths names sizes in pixels, one of densities
    // multiples of one picture.
    if (best.empty() || (width && !best_width) || (width == best_width && size > best_size)) {
      best = url;
      best_size = size;
      best_width = width;
    }
  }
  return best;
}

std::optional<LazySource> lazy_source(
    const std::function<std::optional<std::string_view>(std::string_view name)>& value_of, UsableAddress usable) {
  const auto src = value_of("src");
  const auto cls = value_of("class");
  const bool lazy_class = cls && names_lazy(*cls);
  // A placeholder of ours in `src` is where the rewrite put the address: it is the source.
  if (src && !stands_in(*src) && !(lazy_class && !holds_placeholder(*src))) return std::nullopt;
  for (std::string_view name : kLazySources) {
    const auto value = value_of(name);
    if (!value) continue;
    const std::string_view v = name == kLazyCandidates ? best_candidate(*value, usable) : ascii::trim(*value);
    if (stands_in(v) || (usable && !usable(v))) continue;
    return LazySource{name, v};
  }
  return std::nullopt;
}

const TagAttribute* ImageTag::attribute(std::string_view lower_name) const {
  for (const TagAttribute& a : attributes)
    if (is_name(text.substr(a.begin, a.name_end - a.begin), lower_name)) return &a;
  return nullptr;
}

std::string_view ImageTag::value(const TagAttribute& a) const {
  if (a.value_begin == npos) return {};
  return text.substr(a.value_begin, a.value_end - a.value_begin);
}

bool ImageTagReader::next(ImageTag& tag) {
  const std::size_t n = page_.size();
  for (std::size_t lt; (lt = next_tag_open(page_, pos_)) != npos;) {
    // "<imgx" is another element.
    if (lt + 4 >= n || !is_name(page_.substr(lt + 1, 3), "img")) continue;
    if (const char c = page_[lt + 4]; !is_space(c) && c != '/' && c != '>') continue;
    const std::string_view rest = page_.substr(lt);
    tag.attributes.clear();
    const std::size_t end = read_attributes(rest, 4, [&](const Attribute& a) {
      // The tokenizer keeps the first of two attributes of one name.
      const std::string_view name = rest.substr(a.begin, a.name_end - a.begin);
      for (const Attribute& seen : tag.attributes)
        if (is_name(name, rest.substr(seen.begin, seen.name_end - seen.begin))) return;
      tag.attributes.push_back(a);
    });
    if (end == npos) break;  // the page ends inside the tag: the tokenizer drops it
    tag.text = rest.substr(0, end);
    pos_ = lt + end;
    read_source(tag);
    return true;
  }
  pos_ = n;
  return false;
}

std::string with_source(const ImageTag& tag, std::string_view value) {
  std::string out;
  out.reserve(tag.text.size() + value.size() + 8);
  if (tag.src < 0) {
    out.append(tag.text.substr(0, 4));  // "<img" as written
    out += " src=\"";
    out += value;
    out += '"';
    out.append(tag.text.substr(4));
    return out;
  }
  const TagAttribute& a = tag.attributes[tag.src];
  out.append(tag.text.substr(0, a.name_end));
  out += "=\"";
  out += value;
  out += '"';
  out.append(tag.text.substr(a.end));
  return out;
}

void drop_image_candidates(std::string& tag) {
  const std::string_view text(tag);
  // "<imgx" is another element.
  if (text.size() < 5 || text[0] != '<' || !is_name(text.substr(1, 3), "img") || !(is_space(text[4]) || text[4] == '/'))
    return;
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
  for (std::size_t lt; (lt = next_tag_open(text, pos)) != npos;) {
    const bool end_tag = pos < n && text[pos] == '/';
    std::size_t name_begin = end_tag ? pos + 1 : pos;
    if (name_begin >= n || !ascii::is_alpha(text[name_begin])) continue;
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

#include "feeds/content_encoded.hpp"

#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "feeds/log_target.hpp"
#include "formats/text_replace.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"

namespace cv::rss {

namespace {

constexpr const char* kLog = kRssLog;

const RE2& pattern_a() {
  static const RE2 re(R"((?s)<content:encoded>\s*<!\[CDATA\[(.*?)\]\]>\s*</content:encoded>)");
  return re;
}
const RE2& pattern_b() {
  static const RE2 re(R"((?s)<content:encoded>(.*?)</content:encoded>)");
  return re;
}

constexpr std::string_view kOpen = "<content:encoded>";
constexpr std::string_view kClose = "</content:encoded>";

// First occurrence of `needle` in `hay` at or after `from` (glibc's memmem skips far better than
// a first-byte scan on text full of "https").
std::size_t find_at(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// The rolling hash the needle searches below compare: each byte multiplies what came before.
constexpr std::uint64_t kHashMul = 0x100000001B3ull;

std::uint64_t hash_bytes(const char* p, std::size_t len) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < len; ++i) h = h * kHashMul + static_cast<unsigned char>(p[i]);
  return h;
}

// Needles by hash, with one bit for each value of a hash's low bits, so that most positions of
// a text are passed over without a lookup.
class NeedleIndex {
 public:
  void add(std::uint64_t h, std::size_t needle) {
    by_hash_.emplace(h, needle);
    bits_[h % kBits] = true;
  }
  // Calls f with each needle of hash h.
  template <class F>
  void each(std::uint64_t h, F&& f) const {
    if (!bits_[h % kBits]) return;
    auto [lo, hi] = by_hash_.equal_range(h);
    for (auto it = lo; it != hi; ++it) f(it->second);
  }

 private:
  static constexpr std::size_t kBits = 1u << 16;
  std::unordered_multimap<std::uint64_t, std::size_t> by_hash_;
  std::vector<bool> bits_ = std::vector<bool>(kBits, false);
};

// For each needle, the position of its first occurrence in `text` (npos when it has none), as
// find_at(text, needle) answers. An RSS document is searched for the URL of every item, and a
// search from the start for each would make the time grow with the square of the feed's size.
// Needles that begin with the same four bytes share passes instead: every occurrence of those
// bytes is visited in order, a rolling hash over the bytes that follow is checked against the
// needles' hashes at each of their lengths, and a hit is confirmed byte for byte. Short needles,
// long ones and a pass that keeps hashing without finding its needles fall back to find_at.
std::vector<std::size_t> first_positions(std::string_view text, const std::vector<std::string_view>& needles) {
  constexpr std::size_t kMaxHashed = 512;
  std::vector<std::size_t> out(needles.size(), std::string_view::npos);
  struct Group {
    std::string_view prefix;
    std::vector<std::size_t> members;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < needles.size(); ++i) {
    std::string_view n = needles[i];
    if (n.empty()) continue;
    if (n.size() < 4 || n.size() > kMaxHashed) {
      out[i] = find_at(text, n);
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.prefix == n.substr(0, 4); });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{n.substr(0, 4), {}});
    g->members.push_back(i);
  }
  for (const Group& g : groups) {
    NeedleIndex by_hash;
    std::vector<bool> has_len(kMaxHashed + 1, false);
    std::size_t max_len = 0;
    for (std::size_t i : g.members) {
      by_hash.add(hash_bytes(needles[i].data(), needles[i].size()), i);
      has_len[needles[i].size()] = true;
      max_len = std::max(max_len, needles[i].size());
    }
    std::size_t remaining = g.members.size();
    std::size_t budget = 4 * text.size() + 64 * max_len * g.members.size();
    for (std::size_t p = find_at(text, g.prefix); p != std::string_view::npos && remaining > 0;
         p = find_at(text, g.prefix, p + 1)) {
      const std::size_t span = std::min(max_len, text.size() - p);
      if (span > budget) break;
      budget -= span;
      std::uint64_t h = 0;
      for (std::size_t len = 1; len <= span; ++len) {
        h = h * kHashMul + static_cast<unsigned char>(text[p + len - 1]);
        if (!has_len[len]) continue;
        by_hash.each(h, [&](std::size_t i) {
          if (out[i] == std::string_view::npos && needles[i].size() == len && text.compare(p, len, needles[i]) == 0) {
            out[i] = p;
            --remaining;
          }
        });
      }
    }
    if (remaining > 0)
      for (std::size_t i : g.members)
        if (out[i] == std::string_view::npos) out[i] = find_at(text, needles[i]);
  }
  return out;
}

// RE2's \s: tab, LF, FF, CR and space.
bool is_re2_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t skip_re2_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_re2_space(s[i])) ++i;
  return i;
}

// The hand-written matchers below give RE2's answers for the two patterns (leftmost match, the
// shortest group, \s* greedy) on text that is valid UTF-8, where RE2's "." takes every
// character. On anything else RE2 itself decides, so bytes "." cannot take behave as before.

// Pattern A on `slice`: the group, or nullopt when there is no match.
std::optional<std::string_view> match_a(std::string_view slice) {
  if (!utf8::valid(slice)) {
    re2::StringPiece group;
    if (!RE2::PartialMatch(re2::StringPiece(slice.data(), slice.size()), pattern_a(), &group)) return std::nullopt;
    return std::string_view(group.data(), group.size());
  }
  // The first start tag followed by a CDATA opening decides: the group runs to the first "]]>"
  // that is followed by the end tag, and when there is none, no later start can have one either.
  // Every occurrence is looked at once, so the time stays linear like RE2's.
  for (std::size_t o = find_at(slice, kOpen); o != std::string_view::npos; o = find_at(slice, kOpen, o + 1)) {
    std::size_t i = skip_re2_space(slice, o + kOpen.size());
    if (slice.substr(i, 9) != "<![CDATA[") continue;
    std::size_t g = i + 9;
    for (std::size_t q = find_at(slice, "]]>", g); q != std::string_view::npos; q = find_at(slice, "]]>", q + 1)) {
      std::size_t j = skip_re2_space(slice, q + 3);
      if (slice.substr(j, kClose.size()) == kClose) return slice.substr(g, q - g);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Pattern B on `slice`: the group, or nullopt when there is no match.
std::optional<std::string_view> match_b(std::string_view slice) {
  if (!utf8::valid(slice)) {
    re2::StringPiece group;
    if (!RE2::PartialMatch(re2::StringPiece(slice.data(), slice.size()), pattern_b(), &group)) return std::nullopt;
    return std::string_view(group.data(), group.size());
  }
  std::size_t o = find_at(slice, kOpen);
  if (o == std::string_view::npos) return std::nullopt;
  std::size_t g = o + kOpen.size();
  std::size_t q = find_at(slice, kClose, g);
  if (q == std::string_view::npos) return std::nullopt;
  return slice.substr(g, q - g);
}

// For each needle, all of at least kKeyBytes bytes, the position of its first occurrence in `text`
// (npos when it has none), as find_at(text, needle) answers. One pass keeps a rolling hash of the
// kKeyBytes bytes at each position and checks it against the needles' first kKeyBytes bytes. The
// needles that share those bytes (addresses such as "view.php?id=N") form a group: at a hit the
// bytes that follow are hashed at each length the group has and looked up, so a hit costs the
// group's longest needle rather than its number of needles. Each distinct needle is looked for
// once, a hit is confirmed byte for byte, and the pass ends once every needle has been met.
// Hits can overlap (a long needle in a run of its own first bytes): a group stops hashing once
// that has cost twice what find_at would for its needles not met yet from the hit on, and those
// are looked for with find_at from there, so the time stays linear in the text for each needle.
constexpr std::size_t kKeyBytes = 11;
std::vector<std::size_t> first_positions_keyed(std::string_view text, const std::vector<std::string_view>& needles) {
  std::vector<std::size_t> out(needles.size(), std::string_view::npos);
  if (needles.empty() || text.size() < kKeyBytes) return out;
  std::unordered_map<std::string_view, std::size_t> distinct_of;
  std::vector<std::string_view> distinct;
  std::vector<std::size_t> which(needles.size());  // each needle's distinct text
  for (std::size_t i = 0; i < needles.size(); ++i) {
    auto [it, fresh] = distinct_of.emplace(needles[i], distinct.size());
    if (fresh) distinct.push_back(needles[i]);
    which[i] = it->second;
  }
  struct Group {
    std::string_view key;
    std::vector<bool> has_len;
    std::vector<std::size_t> members;  // distinct needles
    std::size_t unmet = 0;
    std::size_t hashed = 0;  // bytes hashed at this group's hits
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> group_of_key;
  NeedleIndex keys, whole;
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    const std::string_view n = distinct[d];
    auto [it, fresh] = group_of_key.emplace(n.substr(0, kKeyBytes), groups.size());
    if (fresh) {
      groups.push_back({n.substr(0, kKeyBytes), {}, {}});
      keys.add(hash_bytes(n.data(), kKeyBytes), it->second);
    }
    Group& group = groups[it->second];
    if (group.has_len.size() <= n.size()) group.has_len.resize(n.size() + 1, false);
    group.has_len[n.size()] = true;
    group.members.push_back(d);
    ++group.unmet;
    whole.add(hash_bytes(n.data(), n.size()), d);
  }
  std::vector<std::size_t> first(distinct.size(), std::string_view::npos);
  std::size_t remaining = distinct.size();
  std::uint64_t top = 1;  // kHashMul to the power kKeyBytes - 1: the weight of the byte that leaves
  for (std::size_t i = 1; i < kKeyBytes; ++i) top *= kHashMul;
  std::uint64_t h = hash_bytes(text.data(), kKeyBytes);
  for (std::size_t p = 0; remaining > 0; ++p) {
    keys.each(h, [&](std::size_t g) {
      Group& group = groups[g];
      if (group.unmet == 0 || text.compare(p, kKeyBytes, group.key) != 0) return;
      const std::size_t span = std::min(group.has_len.size() - 1, text.size() - p);
      group.hashed += span;
      if (group.hashed > 2 * group.unmet * (text.size() - p)) {
        // Every hit before p has been looked at, so no unmet needle occurs before it.
        for (std::size_t d : group.members)
          if (first[d] == std::string_view::npos) first[d] = find_at(text, distinct[d], p);
        remaining -= group.unmet;
        group.unmet = 0;
        return;
      }
      std::uint64_t full = h;
      for (std::size_t len = kKeyBytes; len <= span; ++len) {
        if (len > kKeyBytes) full = full * kHashMul + static_cast<unsigned char>(text[p + len - 1]);
        if (!group.has_len[len]) continue;
        whole.each(full, [&](std::size_t d) {
          if (first[d] == std::string_view::npos && distinct[d].size() == len &&
              text.compare(p, len, distinct[d]) == 0) {
            first[d] = p;
            --remaining;
            --group.unmet;
          }
        });
      }
    });
    if (p + kKeyBytes >= text.size()) break;
    h = (h - top * static_cast<unsigned char>(text[p])) * kHashMul + static_cast<unsigned char>(text[p + kKeyBytes]);
  }
  for (std::size_t i = 0; i < needles.size(); ++i) out[i] = first[which[i]];
  return out;
}

// One document's text as the content search reads it: the item elements around positions, each
// slice matched once however many items lead to it (in RSS 1.0 every item's URL first appears in
// the list at the top, so every item leads to the same slice).
class ItemText {
 public:
  struct Slice {
    std::string_view text;
    std::optional<std::optional<std::string_view>> a, b;  // the patterns' answers, once asked
  };

  explicit ItemText(std::string_view text) : text_(text), has_open_(find_at(text, kOpen) != std::string_view::npos) {}

  std::string_view text() const { return text_; }
  // Without a start tag anywhere no slice can match either pattern.
  bool has_open() const { return has_open_; }

  // Where the first item start tag is (0 when there is none). An address met before it (the list
  // of items at the top of an RSS 1.0 channel, the channel's own link) belongs to no item, so the
  // searches for items' addresses begin here.
  std::size_t items_from() {
    if (!starts_) index_starts();
    return starts_->empty() ? 0 : starts_->front();
  }

  // The item element around position p: from the last item start tag before p (with or without
  // attributes; the start of the text when there is none) to the end of the first "</item>" after it.
  Slice& slice_at(std::size_t p) {
    if (!starts_) index_starts();
    auto after = std::lower_bound(starts_->begin(), starts_->end(), p);
    std::size_t s = after == starts_->begin() ? 0 : *(after - 1);
    auto [it, fresh] = slices_.try_emplace(s);
    if (fresh) {
      std::size_t e = text_.find("</item>", s);
      e = e == std::string_view::npos ? text_.size() : e + 7;
      it->second.text = text_.substr(s, e - s);
    }
    return it->second;
  }

  const std::optional<std::string_view>& cdata_group(Slice& s) {
    if (!s.a) s.a = match_a(s.text);
    return *s.a;
  }
  const std::optional<std::string_view>& plain_group(Slice& s) {
    if (!s.b) s.b = match_b(s.text);
    return *s.b;
  }

 private:
  void index_starts() {
    starts_.emplace();
    for (std::size_t at = find_at(text_, "<item"); at != std::string_view::npos; at = find_at(text_, "<item", at + 1)) {
      char next = at + 5 < text_.size() ? text_[at + 5] : '\0';
      if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/')
        starts_->push_back(at);
    }
  }

  std::string_view text_;
  bool has_open_;
  std::optional<std::vector<std::size_t>> starts_;  // the item start tags, in order
  std::unordered_map<std::size_t, Slice> slices_;   // by where they start
};

// A plain content:encoded carries its HTML escaped (or in CDATA sections); store it as the
// HTML it stands for.
std::string xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      std::size_t end = s.find("]]>", i + 9);
      if (end == std::string_view::npos) end = s.size();
      out.append(s.substr(i + 9, end - i - 9));
      i = end == s.size() ? end : end + 2;
      continue;
    }
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // Only a ';' within 12 bytes ends an entity, so the search stops there (a long run of bare
    // '&' stays linear).
    std::size_t semi = s.substr(0, i + 13).find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::string rep;
    if (ent == "lt") rep = "<";
    else if (ent == "gt") rep = ">";
    else if (ent == "amp") rep = "&";
    else if (ent == "quot") rep = "\"";
    else if (ent == "apos") rep = "'";
    else if (ent.size() > 1 && ent[0] == '#') {
      char32_t cp = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      bool ok = ent.size() > (hex ? 2u : 1u);
      for (std::size_t k = hex ? 2 : 1; k < ent.size() && ok; ++k) {
        char c = ent[k];
        int d = (c >= '0' && c <= '9') ? c - '0'
                : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
        if (d < 0 || cp > 0x10FFFF) ok = false;
        else cp = cp * (hex ? 16 : 10) + d;
      }
      if (ok && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) utf8::append(rep, cp);
    }
    if (rep.empty()) {
      out += '&';
      continue;
    }
    out += rep;
    i = semi;
  }
  return out;
}



// What the search by the item's URL found: the HTML, and whether it came from a CDATA section.
struct ByUrl {
  std::string html;
  bool cdata;
};

// The content:encoded of the item element where the item's URL first appears after the first item
// start tag, given the position of that appearance (npos when it has none). Logs nothing.
std::optional<ByUrl> content_by_url(ItemText& doc, std::string_view item_url, std::size_t url_at) {
  if (item_url.empty() || !doc.has_open()) return std::nullopt;
  const std::string_view feed_text = doc.text();
  std::optional<std::size_t> pos;
  // The candidates in their order; the second and third differ from the URL only when it holds
  // "&" (and "&amp;"), so only then are they built and searched.
  if (auto p = url_at; p != std::string_view::npos) {
    pos = p;
  } else if (item_url.find('&') != std::string_view::npos) {
    const std::string url(item_url);
    std::string escaped = url;
    text::replace_all(escaped, "&", "&amp;");
    if (auto p2 = find_at(feed_text, escaped, doc.items_from()); p2 != std::string_view::npos) {
      pos = p2;
    } else if (url.find("&amp;") != std::string::npos) {
      std::string unescaped = url;
      text::replace_all(unescaped, "&amp;", "&");
      if (auto p3 = find_at(feed_text, unescaped, doc.items_from()); p3 != std::string_view::npos) pos = p3;
    }
  }
  if (!pos) return std::nullopt;
  ItemText::Slice& slice = doc.slice_at(*pos);
  if (const auto& group = doc.cdata_group(slice); group && !group->empty()) return ByUrl{std::string(*group), true};
  if (const auto& group = doc.plain_group(slice)) {
    std::string html = xml_unescape(*group);
    if (!html.empty()) return ByUrl{std::move(html), false};
  }
  return std::nullopt;
}

// The text the fallback looks for: the URL's last path segment, or nothing when it is too short
// to tell one item from another.
std::string_view fallback_segment(const ItemText& doc, std::string_view item_url) {
  if (!doc.has_open()) return {};
  auto slash = item_url.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view segment = item_url.substr(slash + 1);
  return segment.size() < kKeyBytes ? std::string_view() : segment;
}

// find_content_encoded from the search by URL and the first position of the fallback segment
// (npos when there is none), with its log lines.
std::optional<std::string> content_encoded_at(ItemText& doc, std::string_view item_url, std::optional<ByUrl> by_url,
                                              std::size_t segment_at) {
  if (by_url) {
    if (by_url->cdata) LOG_DEBUG(kLog, "Found content:encoded (CDATA) for URL: {}", item_url);
    else LOG_DEBUG(kLog, "Found content:encoded (plain) for URL: {}", item_url);
    return std::move(by_url->html);
  }
  LOG_WARN(kLog, "Failed to find content:encoded by URL matching for: {}, trying fallback", item_url);
  if (segment_at == std::string_view::npos) return std::nullopt;
  ItemText::Slice& slice = doc.slice_at(segment_at);
  if (const auto& group = doc.cdata_group(slice); group && group->size() > 100) {
    LOG_DEBUG(kLog, "Found content:encoded (CDATA) via fallback for URL: {}", item_url);
    return std::string(*group);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_content_encoded(std::string_view feed_text, std::string_view item_url) {
  ItemText doc(feed_text);
  const std::size_t from = doc.items_from();
  auto by_url =
      content_by_url(doc, item_url, item_url.empty() ? std::string_view::npos : find_at(feed_text, item_url, from));
  std::size_t segment_at = std::string_view::npos;
  if (std::string_view segment = fallback_segment(doc, item_url); !by_url && !segment.empty())
    segment_at = find_at(feed_text, segment, from);
  return content_encoded_at(doc, item_url, std::move(by_url), segment_at);
}

struct ContentSearch::Found {
  explicit Found(std::string_view feed_text) : doc(feed_text) {}
  ItemText doc;
  std::vector<std::string_view> urls;
  std::vector<std::optional<ByUrl>> by_url;
  std::vector<std::size_t> segment_at;
};

ContentSearch::ContentSearch(std::string_view feed_text, std::vector<std::string_view> urls)
    : found_(std::make_unique<Found>(feed_text)) {
  ItemText& doc = found_->doc;
  found_->urls = std::move(urls);
  const std::vector<std::string_view>& all = found_->urls;
  found_->by_url.resize(all.size());
  const std::size_t from = doc.items_from();
  const std::string_view items_text = feed_text.substr(from);
  const auto shifted = [from](std::vector<std::size_t> at) {
    for (auto& p : at)
      if (p != std::string_view::npos) p += from;
    return at;
  };
  if (doc.has_open()) {
    const std::vector<std::size_t> firsts = shifted(first_positions(items_text, all));
    for (std::size_t i = 0; i < all.size(); ++i) found_->by_url[i] = content_by_url(doc, all[i], firsts[i]);
  }
  // The fallback segments of the items the URL search failed, looked for in one pass.
  std::vector<std::string_view> segments;
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (std::string_view segment = fallback_segment(doc, all[i]); !found_->by_url[i] && !segment.empty()) {
      segments.push_back(segment);
      owners.push_back(i);
    }
  found_->segment_at.assign(all.size(), std::string_view::npos);
  const std::vector<std::size_t> at = shifted(first_positions_keyed(items_text, segments));
  for (std::size_t k = 0; k < owners.size(); ++k) found_->segment_at[owners[k]] = at[k];
}

ContentSearch::~ContentSearch() = default;

std::optional<std::string> ContentSearch::take(std::size_t i) {
  return content_encoded_at(found_->doc, found_->urls[i], std::move(found_->by_url[i]), found_->segment_at[i]);
}

}  // namespace cv::rss

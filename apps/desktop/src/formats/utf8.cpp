/*
 * Judges, repairs, cuts and encodes UTF-8 in byte strings. decode_one is the strict check:
 * first_invalid and sanitize both step by the lengths it reports, so they agree on where a bad
 * sequence begins. The cutting and counting functions don't validate; they find character
 * boundaries by looking for continuation bytes (top bits 10).
 */
#include "formats/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace cv::utf8 {
namespace {

// Length of the valid sequence starting at i, or 0 when it is not valid. On failure `bad` gets
// the length of the maximal invalid subpart (at least 1).
std::size_t decode_one(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& bad) {
  unsigned char c = p[i];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  // Only the second byte has a narrower range after some lead bytes: it shuts out overlong forms
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4). E0 80 80 fails at once with bad = 1,
  // so sanitize writes three replacements.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= n) return 0;
    unsigned char b = p[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counts the bytes that still fit. In E2 82 41 the third byte fails with bad = 2, so the 41 is
    // read again as "A".
    bad = k + 1;
  }
  return len;
}

}  // namespace

std::size_t first_invalid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    // Pages are mostly ASCII: pass eight such bytes at a time.
    if (std::uint64_t w; i + 8 <= s.size() && (std::memcpy(&w, p + i, 8), (w & 0x8080808080808080u) == 0)) {
      i += 8;
      continue;
    }
    std::size_t l = decode_one(p, s.size(), i, bad);
    if (!l) return i;
    i += l;
  }
  return s.size();
}

bool valid(std::string_view s) { return first_invalid(s) == s.size(); }

std::string sanitize(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  // A bad byte can grow into a three-byte replacement, so the result may outgrow the input.
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    std::size_t l = decode_one(p, s.size(), i, bad);
    if (l) {
      out.append(s.substr(i, l));
      i += l;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string_view cut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out; while it is a continuation byte the cut would split a
  // character. "aé" (61 C3 A9) cut at 2 backs up to 1 and gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t i = s.size();
  for (std::size_t seen = 0; i > 0 && seen < n;) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++seen;
  }
  return s.substr(i);
}

// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace cv::utf8

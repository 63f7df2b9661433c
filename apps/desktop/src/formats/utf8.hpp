#pragma once
// UTF-8 checks, repair, decoding and encoding.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace cv::utf8 {

bool valid(std::string_view s);
// Where the first invalid sequence starts, or s.size() when there is none.
std::size_t first_invalid(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string sanitize(std::string_view s);
// Longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view cut(std::string_view s, std::size_t max_bytes);
// Appends the encoding of a Unicode scalar value (the caller has ruled out surrogates and
// values above U+10FFFF).
void append(std::string& out, char32_t cp);

// What decode_at makes of bytes that are not well-formed UTF-8. Its readers take text that is
// valid by construction, so the rules differ only on bytes such text never holds; each reader
// keeps the rule it was written with, and under none does a bad byte stop a walk.
enum class BadBytes {
  // Bytes that start no sequence of the length their high bits name (a continuation byte, F8-FF,
  // a sequence cut short by the end) are one character each, of the byte's own value.
  OwnValue,
  // The first byte's high bits name the length (a stray continuation byte two, F8-FF four); a
  // sequence cut short by the end is decoded from the bytes there are.
  Unchecked,
  // As Unchecked, but a sequence cut short by the end is U+FFFD, one byte long.
  CutIsReplacement,
};

struct Decoded {
  char32_t value;
  std::size_t size;  // bytes taken, at least 1
};

// The character that starts at s[i] (i < s.size()). The continuation bits are taken as they
// stand under every rule: overlong forms decode to the value they spell.
inline Decoded decode_at(std::string_view s, std::size_t i, BadBytes rule) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = rule == BadBytes::OwnValue ? ((b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1)
                                               : (b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4);
  const std::size_t there = std::min(len, s.size() - i);
  if (len == 1 || (there < len && rule == BadBytes::OwnValue)) return {b, 1};
  if (there < len && rule == BadBytes::CutIsReplacement) return {0xFFFD, 1};
  char32_t c = b & (0x3Fu >> (len - 1));
  for (std::size_t k = 1; k < there; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, there};
}

// Character walks that count characters without decoding them: a character is a byte and the
// continuation bytes after it, so stray continuation bytes belong to the character before them.
// The first n characters of s.
std::string_view first_chars(std::string_view s, std::size_t n);
// The last n characters of s (all of s when it has fewer).
std::string_view last_chars(std::string_view s, std::size_t n);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

}  // namespace cv::utf8

#include "truncation.hpp"

#include <string.h>

#include <array>
#include <cstring>
#include <string>

#include "logging.hpp"

namespace cv {

namespace {

constexpr const char* kMarkers[] = {"阅读全文", "阅读更多", "查看全文", "read more", "continue reading",
                                    "阅读剩余", "点击阅读", "查看完整", "查看剩余", "完整阅读",
                                    "全文阅读"};

// Start of the last `chars` UTF-8 characters.
std::size_t tail_start(std::string_view s, std::size_t chars) {
  std::size_t i = s.size();
  std::size_t seen = 0;
  while (i > 0 && seen < chars) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++seen;
  }
  return i;
}

}  // namespace

bool is_truncated(std::string_view html) {
  std::string_view tail = html.substr(tail_start(html, 500));
  // The markers are ASCII or CJK, so ASCII lower-casing (and the Kelvin sign, whose lower case
  // is 'k') is all the case folding that can change a match. A tail of valid UTF-8 holds at most
  // 2,000 bytes and is lowered on the stack; stray continuation bytes can make it longer.
  char small[2000];
  std::string large;
  char* lower = small;
  if (tail.size() > sizeof small) {
    large.resize(tail.size());
    lower = large.data();
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') {
      lower[n++] = static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xE2' && tail.compare(i, 3, "\xE2\x84\xAA") == 0) {
      lower[n++] = 'k';
      i += 2;
    } else {
      lower[n++] = c;
    }
  }
  // Each marker is searched for in its turn, as the list orders them, but only when its first
  // byte occurs in the tail: an ASCII tail (the common case) holds none of the CJK lead bytes,
  // so only the two ASCII markers are searched there.
  std::array<bool, 256> present{};
  for (std::size_t i = 0; i < n; ++i) present[static_cast<unsigned char>(lower[i])] = true;
  for (const char* m : kMarkers) {
    if (!present[static_cast<unsigned char>(m[0])]) continue;
    if (memmem(lower, n, m, std::strlen(m))) {
      LOG_WARN("corvella::article", "Truncation marker found: '{}'", m);
      return true;
    }
  }
  return false;
}

}  // namespace cv

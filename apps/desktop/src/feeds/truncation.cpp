#include "feeds/truncation.hpp"

#include <string.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "articles/log_target.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"

namespace cv {

namespace {

constexpr const char* kMarkers[] = {"阅读全文", "阅读更多", "查看全文", "read more", "continue reading",
                                    "阅读剩余", "点击阅读", "查看完整", "查看剩余", "完整阅读",
                                    "全文阅读"};

// is_truncated skips the non-ASCII markers when the tail holds no byte E5 to E9; every such marker
// must therefore begin with one.
constexpr bool markers_lead_as_assumed() {
  for (const char* m : kMarkers) {
    const auto c = static_cast<unsigned char>(m[0]);
    if (c >= 0x80 && (c < 0xE5 || c > 0xE9)) return false;
  }
  return true;
}
static_assert(markers_lead_as_assumed(), "a truncation marker starts with a byte the quick test does not look for");

}  // namespace

bool is_truncated(std::string_view html) {
  std::string_view tail = utf8::last_chars(html, 500);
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
  // Whether the tail holds a lead byte of the CJK markers (E5 to E9); an ASCII tail, the common
  // case, does not, and then only the ASCII markers are searched.
  bool cjk = false;
  if (tail.find('\xE2') == std::string_view::npos) {
    // No Kelvin sign: eight bytes at a time. A byte below 0x80 from 'A' to 'Z' gets 0x20 added
    // (its 0x80 flag is where "+ 0x3F" carries into bit 7 but "+ 0x25" does not).
    const std::size_t size = tail.size();
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, tail.data() + i, 8);
      const std::uint64_t seven = w & 0x7F7F7F7F7F7F7F7Full;
      const std::uint64_t upper = ~w & ((seven + 0x3F3F3F3F3F3F3F3Full) ^ (seven + 0x2525252525252525ull)) &
                                  0x8080808080808080ull;
      w |= upper >> 2;
      std::memcpy(lower + i, &w, 8);
      high |= w;
    }
    for (; i < size; ++i) {
      const unsigned c = static_cast<unsigned char>(tail[i]);
      lower[i] = static_cast<char>(c - 'A' < 26u ? c + 0x20 : c);
      high |= c;
    }
    n = size;
    if (high & 0x8080808080808080ull)
      for (std::size_t k = 0; k < n && !cjk; ++k) cjk = static_cast<unsigned char>(lower[k]) - 0xE5u < 5u;
  } else {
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
      cjk |= static_cast<unsigned char>(c) - 0xE5u < 5u;
    }
  }
  // Each marker is searched for in its turn, as the list orders them.
  for (const char* m : kMarkers) {
    const bool ascii = static_cast<unsigned char>(m[0]) < 0x80;
    if (!ascii && !cjk) continue;
    if (memmem(lower, n, m, std::strlen(m))) {
      LOG_WARN(kArticleLog, "Truncation marker found: '{}'", m);
      return true;
    }
  }
  return false;
}

}  // namespace cv

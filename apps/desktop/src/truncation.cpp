#include "truncation.hpp"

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
  std::string tail(html.substr(tail_start(html, 500)));
  // The markers are ASCII or CJK, so ASCII lower-casing (and the Kelvin sign, whose lower case
  // is 'k') is all the case folding that can change a match.
  std::string lower;
  lower.reserve(tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else if (tail.compare(i, 3, "\xE2\x84\xAA") == 0) {
      lower += 'k';
      i += 2;
    } else {
      lower += c;
    }
  }
  for (const char* m : kMarkers) {
    if (lower.find(m) != std::string::npos) {
      LOG_WARN("corvella::article", "Truncation marker found: '{}'", m);
      return true;
    }
  }
  return false;
}

}  // namespace cv

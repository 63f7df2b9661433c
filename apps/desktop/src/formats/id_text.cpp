/*
 * Turns decimal id text into a signed 64-bit number in one left-to-right scan that returns
 * failures as reason texts, which the two id wrappers turn into a thrown Error.
 */
#include "formats/id_text.hpp"

#include <limits>
#include <string>

#include "formats/error.hpp"

namespace cv {

ParsedId parse_i64(std::string_view text) {
  if (text.empty()) return {0, "cannot parse integer from empty string"};
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // Without this check a lone sign would skip the loop and parse as 0.
  if (i == text.size()) return {0, "invalid digit found in string"};
  // Accumulate towards the sign so that INT64_MIN, which has no positive twin, parses too.
  std::int64_t v = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The first fault met from the left decides the reason.
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return {0, "invalid digit found in string"};
    int d = c - '0';
    if (negative) {
      // Tested before multiplying, since signed overflow is undefined. Division truncates towards
      // zero: with v at -922337203685477580, a digit 8 passes and gives INT64_MIN, while 9 is
      // refused.
      if (v < (kMin + d) / 10) return {0, "number too small to fit in target type"};
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return {0, "number too large to fit in target type"};
      v = v * 10 + d;
    }
  }
  return {v, nullptr};
}

std::int64_t parse_feed_id(std::string_view text) {
  auto id = parse_i64(text);
  if (!id) throw Error("Invalid feed ID");
  return id.value;
}

std::int64_t parse_article_id(std::string_view text) {
  auto id = parse_i64(text);
  // The reason is non-null here, because a null one means success.
  if (!id) throw Error(std::string("Invalid article ID: ") + id.error);
  return id.value;
}

}  // namespace cv

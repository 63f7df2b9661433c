#pragma once
// Decimal text of a 64-bit id as the page sends it: an optional "+" or "-" and one or more ASCII
// digits, nothing else. Failures carry the reason texts the page shows after "Invalid ... ID: ".
#include <cstdint>
#include <string_view>

namespace cv {

struct ParsedId {
  std::int64_t value = 0;
  const char* error = nullptr;  // null on success
  explicit operator bool() const { return error == nullptr; }
};

ParsedId parse_i64(std::string_view text);

// The ids that commands take as text, parsed where every subsystem finds them. Each throws
// cv::Error with the text the page shows.
// "Invalid feed ID" unless the text is a signed 64-bit decimal.
std::int64_t parse_feed_id(std::string_view text);
// "Invalid article ID: <reason>" unless the text is a signed 64-bit decimal.
std::int64_t parse_article_id(std::string_view text);

}  // namespace cv

#pragma once
// UTF-8 checks, repair and encoding.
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

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

}  // namespace cv::utf8

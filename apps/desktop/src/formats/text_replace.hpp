#pragma once
// Replacing every occurrence of one text in another, in a single pass: the cost is the text's
// length whatever the number of occurrences.
#include <string>
#include <string_view>

namespace cv::text {

// Every occurrence of `from` in `text`, found left to right without overlap, becomes `to`; the
// text inserted is not searched again. An empty `from` changes nothing, and a text without an
// occurrence is left as it is, not rebuilt.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace cv::text

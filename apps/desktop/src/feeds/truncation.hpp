#pragma once
// The test for feed or page content that stops at a "read more" link.
#include <string_view>

namespace cv {

// True when the last 500 characters (all of them when shorter), lower-cased, hold one of the
// truncation markers; the marker found is logged at warn under corvella::article.
bool is_truncated(std::string_view html);

}  // namespace cv

#pragma once
// The shape limits of a parsed page (see html.hpp): shared by the parser and the pre-scan that
// cuts crowded tags down before it runs.
#include <cstddef>

namespace cv::html {

inline constexpr std::size_t kMaxNesting = 2000;
inline constexpr std::size_t kMaxAttributes = 1000;

}  // namespace cv::html

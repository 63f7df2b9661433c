#pragma once
// The program's own User-Agent on feed, page, image and note-export requests.
#include "corvella_version.hpp"

namespace cv::http {

inline constexpr const char* kUserAgent = "Corvella/" CORVELLA_VERSION;

}  // namespace cv::http

#pragma once
// Local, model-independent metrics of an article's content.
#include <string_view>

#include "ai/ai.hpp"

namespace cv::ai {

// Treats the content as a whole HTML document. Never fails.
ContentMetrics analyze_content(const std::string& content);

}  // namespace cv::ai

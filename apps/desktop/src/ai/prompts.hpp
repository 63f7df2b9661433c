#pragma once
// The fixed prompt template of each AI task, and filling it with the article content.
#include <string>
#include <string_view>

#include "ai/ai.hpp"

namespace cv::ai {

std::string_view prompt_template(AITask task);
// Every "{{content}}" replaced by the content, left to right; the inserted text is not scanned.
std::string fill_prompt(AITask task, std::string_view content);

}  // namespace cv::ai

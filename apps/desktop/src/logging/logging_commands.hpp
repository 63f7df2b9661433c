#pragma once
// Pieces of the logging commands, shared with their tests.
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace cv::log {

// Exact, case-sensitive "error"/"warn"/"info"/"debug"; anything else is info.
Level frontend_level(std::string_view level);
// CR, LF, tab and other control characters written as escapes.
std::string escape_controls(std::string_view text);
// "[Frontend::<component>] <message>", escaped.
std::string frontend_message(std::string_view component, std::string_view message);

}  // namespace cv::log

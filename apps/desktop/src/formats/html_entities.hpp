#pragma once
// The HTML5 named character references, for feeds that use them where XML defines none.
#include <optional>
#include <string_view>

namespace cv::html_entities {

// The UTF-8 text of a named reference, the name given without '&' and ';'; nullopt when HTML
// defines no such name.
std::optional<std::string_view> lookup(std::string_view name);

}  // namespace cv::html_entities

#pragma once
// HTTP status codes as text: "429 Too Many Requests", or "599 <unknown status code>".
#include <string>
#include <string_view>

namespace cv::http {

// The standard reason phrase, or empty when the code has none.
std::string_view reason_phrase(long code);
std::string status_text(long code);

}  // namespace cv::http

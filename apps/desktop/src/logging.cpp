#include "logging.hpp"

// Until logging is started nothing is recorded: records before that point are dropped.
namespace cv::log {

bool enabled(std::string_view, Level) { return false; }
void write(Level, std::string_view, const char*, int, std::string) {}

}  // namespace cv::log

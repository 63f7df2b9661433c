#pragma once
// The levels of log records, most severe first; what the front end, the filter and the writers
// share.

namespace cv::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

}  // namespace cv::log

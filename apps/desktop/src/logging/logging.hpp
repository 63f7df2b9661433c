#pragma once
// Logging front end. Every module logs under its own target ("corvella", "corvella::db",
// "corvella::article", ...). Records are filtered by target prefix and level, then go to the
// console and, when file logging is on, to the daily file writer, each through a bounded queue.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logging/level.hpp"

namespace cv::log {

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, const char* file, int line, std::string message);

}  // namespace cv::log

#define CV_LOG(level, target, ...)                                                          \
  do {                                                                                      \
    if (::cv::log::enabled((target), (level)))                                              \
      ::cv::log::write((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_ERROR(target, ...) CV_LOG(::cv::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) CV_LOG(::cv::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) CV_LOG(::cv::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) CV_LOG(::cv::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) CV_LOG(::cv::log::Level::Trace, target, __VA_ARGS__)

#pragma once
// A thread starter for a system that has no thread left to give, and what it reports.
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace cv::testing {

inline std::thread no_thread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// The error a pool gives for a task it could start no thread for.
inline std::string no_thread_error() {
  return "no worker thread could be started: " +
         std::make_error_code(std::errc::resource_unavailable_try_again).message();
}

}  // namespace cv::testing

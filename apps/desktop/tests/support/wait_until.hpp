#pragma once
// Polls a condition until it holds or the limit has passed.
#include <chrono>
#include <functional>
#include <thread>

namespace cv::testing {

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace cv::testing

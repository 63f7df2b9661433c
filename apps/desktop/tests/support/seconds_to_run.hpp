#pragma once
// Wall time of a piece of work, for tests that compare two measures taken side by side.
#include <algorithm>
#include <chrono>
#include <functional>

namespace cv::testing {

// The best of three runs, or of one when that is quick already.
inline double seconds_to_run(const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3 && best >= 0.1; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace cv::testing

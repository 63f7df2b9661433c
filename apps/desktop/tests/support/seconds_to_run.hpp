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

// How many times as long work takes as a reference run beside it, on the same machine at the
// same moment: a wall time alone says more about the machine's load than about the code. The
// reference runs before the work; where the work reaches `bound`, it runs again after it and the
// work is set against the slower of the two, so that load which came meanwhile weighs on both.
// Such a round is tried again, up to three in all, unless the work alone took half a minute: a
// burst of load falls on one round, a cost that grows too fast on every one.
inline double times_as_long(const std::function<void()>& work, const std::function<void()>& reference,
                            double bound) {
  auto seconds_of = [](const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double best = 1e9;
  double before = seconds_of(reference);
  for (int round = 0; round < 3; ++round) {
    const double took = seconds_of(work);
    double ratio = took / std::max(before, 1e-6);
    if (ratio >= bound) {
      const double after = seconds_of(reference);
      ratio = took / std::max({before, after, 1e-6});
      before = after;
    }
    best = std::min(best, ratio);
    if (best < bound || took > 30) break;
  }
  return best;
}

}  // namespace cv::testing

#include "platform/quitting.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace cv::rt {
namespace {

std::atomic<bool> g_quitting{false};

// Function-local so that a pause during static destruction still finds them.
std::mutex& pause_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& pause_wake() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

}  // namespace

void begin_quitting() {
  {
    std::lock_guard lock(pause_mutex());
    g_quitting.store(true);
  }
  pause_wake().notify_all();
}

bool quitting() { return g_quitting.load(std::memory_order_relaxed); }

bool pause_unless_quitting(std::chrono::milliseconds length) {
  std::unique_lock lock(pause_mutex());
  return !pause_wake().wait_for(lock, length, [] { return g_quitting.load(); });
}

}  // namespace cv::rt

/*
 * Keeps one process-wide flag that only goes from false to true, and tells two kinds of waiters:
 * pauses asleep on a condition variable and callbacks left by other waits. The flag changes under
 * the mutex that guards the callback list, so a callback registered as quitting begins is neither
 * lost nor called twice.
 */
#include "platform/quitting.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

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
std::vector<std::function<void()>>& wakes() {  // under pause_mutex
  static auto* w = new std::vector<std::function<void()>>;
  return *w;
}

}  // namespace

void begin_quitting() {
  std::vector<std::function<void()>> to_call;
  {
    std::lock_guard lock(pause_mutex());
    if (g_quitting.exchange(true)) return;
    to_call.swap(wakes());
  }
  pause_wake().notify_all();
  // Called outside the lock, so a wake may itself use on_quitting without deadlocking.
  for (auto& wake : to_call) wake();
}

void on_quitting(std::function<void()> wake) {
  {
    std::lock_guard lock(pause_mutex());
    if (!g_quitting.load()) {
      wakes().push_back(std::move(wake));
      return;
    }
  }
  wake();
}

bool quitting() { return g_quitting.load(std::memory_order_relaxed); }

bool cut_by_quitting(std::string_view failure) { return failure.ends_with(kQuitting); }

bool pause_unless_quitting(std::chrono::milliseconds length) {
  std::unique_lock lock(pause_mutex());
  // wait_for answers the flag's value, so true means cut short; hence the negation.
  return !pause_wake().wait_for(lock, length, [] { return g_quitting.load(); });
}

}  // namespace cv::rt

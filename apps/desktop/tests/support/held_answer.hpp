#pragma once
// An answer a test's server holds back until the test lets it go: what must be under way while
// the test looks is held under way by the test, not hoped to be still running.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace cv::testing {

class HeldAnswer {
 public:
  // Lets every held answer go, and those still to come.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // In a server's handler: waits until released. A test that fails before it lets go still ends:
  // past `limit` the answer goes all the same (false then).
  bool wait(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    const bool released = changed_.wait_for(lock, limit, [this] { return released_; });
    --waiting_;
    return released;
  }
  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }
  // Answers held now.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  // Lets go when it leaves scope: made after the server, it lets the held answers go before the
  // server stops, which waits for them.
  struct ReleaseOnExit {
    HeldAnswer& held;
    ~ReleaseOnExit() { held.release(); }
  };
  ReleaseOnExit released_on_exit() { return ReleaseOnExit{*this}; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::size_t waiting_ = 0;
};

}  // namespace cv::testing

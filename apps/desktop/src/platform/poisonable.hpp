#pragma once
// A value behind a mutex that remembers when a holder failed unexpectedly.
//
// `with` runs a callback under the lock. A cv::Error (an ordinary, reported failure) passes through
// and leaves the value usable; any other exception escaping the callback marks the value poisoned,
// and every later `with` throws cv::Error(kPoisonedLock) without running its callback.
#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include "formats/error.hpp"

namespace cv {

template <class T>
class Poisonable {
 public:
  template <class... A>
  explicit Poisonable(A&&... args) : value_(std::forward<A>(args)...) {}

  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F, T&> {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) throw Error(kPoisonedLock);
    try {
      return std::forward<F>(f)(value_);
    } catch (const Error&) {
      throw;
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

  bool poisoned() const { return poisoned_.load(); }
  // For tests and recovery tools only.
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace cv

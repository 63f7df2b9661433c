#pragma once
// The async runtime: worker threads for spawned commands, background jobs and HTTP requests
// (started as tasks come, up to a cap, see worker_pool.hpp), and a separate pool for blocking
// work (extraction, file writes).
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "formats/error.hpp"
#include "platform/quitting.hpp"

namespace cv::rt {

class Runtime {
 public:
  // At most `workers` worker threads; `blocking` threads for blocking work.
  Runtime(std::size_t workers, std::size_t blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime (created on first use).
  static Runtime& global();

  // Runs task on a worker thread; returns at once.
  void spawn(std::function<void()> task);

  // Runs f on a worker and gives its result through a future.
  template <class F>
  auto spawn_future(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn([task] { (*task)(); });
    return fut;
  }

  // Runs f on the blocking pool and waits for it; exceptions come back to the caller. Once the
  // program is quitting, f may be dropped instead: that answers cv::Error(kQuitting).
  template <class F>
  auto blocking(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    // Only the posted job holds the task, so dropping the job breaks the promise.
    post_blocking([task = std::move(task)] { (*task)(); });
    try {
      return fut.get();
    } catch (const std::future_error& e) {
      // A bare future_error would read as an unexpected failure (and poison a lock held here).
      if (e.code() == std::future_errc::broken_promise) throw Error(kQuitting);
      throw;
    }
  }

  // Calls f on a worker after the delay.
  void after(std::chrono::milliseconds delay, std::function<void()> f);

  // Waits for queued work to end and stops the threads.
  void shutdown();

  // For quitting: from now on no queued or newly spawned task runs (it is dropped, so a future
  // of it reports a broken promise) and no pending timer fires; then waits until the tasks
  // already running have ended or the deadline has passed. True when they all ended, and the
  // threads are then stopped; false while some still run and use what they were given.
  bool stop_by(std::chrono::steady_clock::time_point deadline);

 private:
  void post_blocking(std::function<void()> task);
  // The task wrapped so that it counts as running work and is skipped once stopping.
  std::function<void()> tracked(std::function<void()> task);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::rt

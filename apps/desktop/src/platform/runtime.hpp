#pragma once
// The async runtime: a pool of worker threads for spawned commands, background jobs and HTTP
// requests, and a separate pool for blocking work (extraction, file writes).
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace cv::rt {

class Runtime {
 public:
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

  // Runs f on the blocking pool and waits for it; exceptions come back to the caller.
  template <class F>
  auto blocking(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post_blocking([task] { (*task)(); });
    return fut.get();
  }

  // Calls f on a worker after the delay.
  void after(std::chrono::milliseconds delay, std::function<void()> f);

  // Waits for queued work to end and stops the threads.
  void shutdown();

 private:
  void post_blocking(std::function<void()> task);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::rt

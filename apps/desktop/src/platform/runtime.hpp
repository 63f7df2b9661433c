#pragma once
// The async runtime: worker threads for spawned commands, background jobs and HTTP requests
// (started as tasks come, up to a cap, see worker_pool.hpp), and a separate pool for blocking
// work (extraction, file writes).
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <vector>

#include "formats/error.hpp"
#include "platform/quitting.hpp"
#include "platform/worker_pool.hpp"

namespace cv::rt {

class Runtime {
 public:
  // At most `workers` worker threads; `blocking` threads for blocking work. `start_worker`
  // starts the worker threads (unset: plain threads).
  Runtime(std::size_t workers, std::size_t blocking, WorkerPool::ThreadStarter start_worker = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime (created on first use).
  static Runtime& global();

  // Runs task on a worker thread; returns at once. Throws cv::Error, the task dropped unrun,
  // when no worker thread could be started to run it.
  void spawn(std::function<void()> task);

  // Runs f on a worker and gives its result through a future (throws as spawn does).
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

// Whether waiting on the future would block. A ready one is taken without a mark: a mark held
// for no wait would let one more queued task start for nothing.
namespace detail {
template <class T>
bool would_wait(const std::future<T>& f) {
  return f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}
}  // namespace detail

// Waits for the future of another task and gives its result. On a worker, the wait holds a
// WaitingOutside: a task waiting on the tasks it spawned leaves them the threads they need; and
// when no thread can be had for them, it runs them itself first.
template <class T>
T wait_for_result(std::future<T>& f) {
  if (detail::would_wait(f)) run_tasks_no_thread_takes();
  if (detail::would_wait(f)) {
    WaitingOutside mark;
    f.wait();
  }
  return f.get();
}

// Waits, as wait_for_result does, until every future given is ready; their results stay to take.
template <class T>
void wait_for_all(std::vector<std::future<T>>& fs) {
  const auto waits = [](const std::future<T>& f) { return detail::would_wait(f); };
  auto pending = std::find_if(fs.begin(), fs.end(), waits);
  if (pending == fs.end()) return;
  run_tasks_no_thread_takes();
  pending = std::find_if(pending, fs.end(), waits);
  if (pending == fs.end()) return;
  WaitingOutside mark;
  for (; pending != fs.end(); ++pending)
    if (pending->valid()) pending->wait();
}

}  // namespace cv::rt

#pragma once
// The runtime's workers: a pool that starts a thread whenever a task is queued and none is idle,
// up to a cap, and lets threads that stay idle for a while end. Tasks here mostly wait on peers
// (a feed host that never answers holds its task for the whole time-out), so a waiting task must
// not keep the next one from starting.
//
// A task posted from one of the pool's own threads is a fan-out (an import's fetches, a batch of
// refreshes): fan-outs never take the last `reserve` threads, so a long run of them still leaves
// threads for the tasks posted from outside (the page's commands, timers).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace cv::rt {

class WorkerPool {
 public:
  WorkerPool(std::size_t cap, std::size_t reserve, std::chrono::milliseconds linger);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; it runs on a pool thread. After join() the task is dropped unrun.
  void post(std::function<void()> task);

  // Runs every queued task, then ends the threads and waits for them.
  void join();

  // Threads alive now, idle ones included.
  std::size_t threads() const;

 private:
  void work(std::list<std::thread>::iterator self);
  // The queued tasks a thread could take now.
  std::size_t runnable() const;
  // Starts threads until every runnable task has one (or the cap is reached). Called locked.
  void grow();
  // Joins the threads that have ended by themselves. Called unlocked.
  void reap();

  const std::size_t cap_;
  const std::size_t fan_out_cap_;
  const std::chrono::milliseconds linger_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> outside_;  // posted from other threads
  std::deque<std::function<void()>> fan_out_;  // posted by this pool's own tasks
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // ended by themselves, not yet joined
  std::size_t idle_ = 0;            // alive and not running a task (just started, or waiting)
  std::size_t running_ = 0;
  bool closing_ = false;  // joining: threads end as soon as nothing is left to run
  bool closed_ = false;   // joined: posts are dropped
};

}  // namespace cv::rt

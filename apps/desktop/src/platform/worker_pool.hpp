#pragma once
// The runtime's workers: a pool that starts a thread whenever a task is queued and none is idle,
// up to a cap, and lets threads that stay idle for a while end. Tasks here mostly wait on peers
// (a feed host that never answers holds its task for the whole time-out), so a waiting task must
// not keep the next one from starting.
//
// A task posted from one of the pool's own threads is a fan-out (an import's fetches, a batch of
// refreshes): fan-outs never take the last `reserve` threads, so a long run of them still leaves
// threads for the tasks posted from outside (the page's commands, timers).
//
// A task that waits on what the pool cannot advance holds a WaitingOutside meanwhile: it then
// counts against neither the cap nor the fan-out share, so a fan-out waiting on its own fan-outs
// cannot take the threads they need. Threads alive stay under a ceiling all the same.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv::rt {

class WorkerPool {
 public:
  // Starts a thread running the function, or throws std::system_error as std::thread does.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // Unset `start`: plain std::thread (tests give one that fails).
  WorkerPool(std::size_t cap, std::size_t reserve, std::chrono::milliseconds linger, ThreadStarter start = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; it runs on a pool thread. When no thread can be started and none of the
  // pool's is alive to take the task later, the task is dropped unrun and cv::Error is thrown.
  // After join() the task is dropped unrun.
  void post(std::function<void()> task);

  // Runs every queued task that a thread can be had for, drops the others unrun, then ends the
  // threads and waits for them.
  void join();

  // Threads alive now, idle and waiting ones included.
  std::size_t threads() const;

 private:
  friend class WaitingOutside;
  friend void run_tasks_no_thread_takes();

  void work(std::list<std::thread>::iterator self);
  // The queued tasks a thread could take now.
  std::size_t runnable() const;
  // Starts threads until every runnable task has one, or the cap (which threads waiting outside
  // do not count against) or the ceiling is reached. Called locked. Gives why a thread could not
  // be started, when one could not.
  std::optional<std::string> grow();
  // Joins the threads that have ended by themselves. Called unlocked.
  void reap();
  void outside_wait_begins();
  void outside_wait_ends();
  void run_untaken();

  const std::size_t cap_;
  const std::size_t fan_out_cap_;
  const std::size_t ceiling_;  // threads alive at most, waiting ones included
  const std::chrono::milliseconds linger_;
  const ThreadStarter start_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> outside_;  // posted from other threads
  std::deque<std::function<void()>> fan_out_;  // posted by this pool's own tasks
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // ended by themselves, not yet joined
  std::size_t idle_ = 0;            // alive and not running a task (just started, or waiting for one)
  std::size_t running_ = 0;         // running a task, not counting those waiting outside
  std::size_t waiting_ = 0;         // running a task that holds a WaitingOutside
  bool closing_ = false;  // joining: threads end as soon as nothing is left to run
  bool closed_ = false;   // joined: posts are dropped
};

// On a pool thread whose task is about to wait on tasks it has posted: while queued tasks can
// have no thread (none is idle and none can be started, as the system refuses one or the ceiling
// is reached), runs them here, fan-outs first, so that the wait has an end. Queued tasks wait for a
// thread only while one may come. Elsewhere it does nothing.
void run_tasks_no_thread_takes();

// Held on a pool thread while its task waits on something the pool itself cannot advance: a
// peer's answer, or the future of another task. Meanwhile the task's thread counts against
// neither the cap nor the fan-out share, so other threads may start for the queued tasks. On a
// thread that is not a pool thread, and inside another mark, it does nothing.
class WaitingOutside {
 public:
  WaitingOutside() noexcept;
  ~WaitingOutside();
  WaitingOutside(const WaitingOutside&) = delete;
  WaitingOutside& operator=(const WaitingOutside&) = delete;

 private:
  WorkerPool* pool_;  // null when this mark does nothing
};

}  // namespace cv::rt

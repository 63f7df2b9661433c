#include "platform/worker_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "formats/error.hpp"

namespace cv::rt {

namespace {
// The pool whose thread this is, if any: what tells a fan-out from a task posted from outside.
thread_local WorkerPool* current_pool = nullptr;
// Whether this thread holds a WaitingOutside already: only the outermost one counts.
thread_local bool waiting_outside = false;

// However many tasks wait outside, threads alive stay under this many times the cap: a runaway
// of waits still stops.
constexpr std::size_t kCeilingTimesCap = 4;

std::thread plain_thread(std::function<void()> f) { return std::thread(std::move(f)); }
}  // namespace

WorkerPool::WorkerPool(std::size_t cap, std::size_t reserve, std::chrono::milliseconds linger, ThreadStarter start)
    : cap_(std::max<std::size_t>(1, cap)),
      fan_out_cap_(cap_ > reserve ? cap_ - reserve : 1),
      ceiling_(cap_ * kCeilingTimesCap),
      linger_(linger),
      start_(start ? std::move(start) : ThreadStarter(plain_thread)) {}

WorkerPool::~WorkerPool() { join(); }

std::size_t WorkerPool::runnable() const {
  const std::size_t room = fan_out_cap_ > running_ ? fan_out_cap_ - running_ : 0;
  return outside_.size() + std::min(fan_out_.size(), room);
}

std::optional<std::string> WorkerPool::grow() {
  while (runnable() > idle_ && threads_.size() - waiting_ < cap_ && threads_.size() < ceiling_) {
    auto self = threads_.emplace(threads_.end());
    try {
      *self = start_([this, self] { work(self); });
    } catch (const std::system_error& e) {
      // The system has no thread to give now: the task waits for one of ours to come free (post
      // refuses it when none is alive).
      threads_.erase(self);
      return e.what();
    }
    ++idle_;
  }
  return std::nullopt;
}

void WorkerPool::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  reap();
  {
    std::unique_lock lock(mutex_);
    if (!closed_) {
      auto& queue = current_pool == this ? fan_out_ : outside_;
      queue.push_back(std::move(task));
      const auto failure = grow();
      if (!failure || !threads_.empty()) {
        ready_.notify_one();
        return;
      }
      // No thread of ours is alive to take the task later: it would never run.
      task = std::move(queue.back());
      queue.pop_back();
      lock.unlock();
      task = nullptr;  // dropped unrun, outside the lock: what it holds may post in turn
      throw Error("no worker thread could be started: " + *failure);
    }
  }
  task = nullptr;  // dropped unrun, outside the lock: what it holds may post in turn
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::function<void()> task;
    if (!outside_.empty()) {
      task = std::move(outside_.front());
      outside_.pop_front();
    } else if (!fan_out_.empty() && running_ < fan_out_cap_) {
      task = std::move(fan_out_.front());
      fan_out_.pop_front();
    }
    if (task) {
      --idle_;
      ++running_;
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before this thread counts as free
      lock.lock();
      --running_;
      ++idle_;
      continue;
    }
    if (closing_ || ready_.wait_for(lock, linger_) == std::cv_status::timeout) {
      if (runnable() > 0) continue;
      // Nothing to do: this thread ends, and the next post or the join collects it.
      --idle_;
      ended_.push_back(std::move(*self));
      threads_.erase(self);
      if (threads_.empty()) all_ended_.notify_all();
      return;
    }
  }
}

void WorkerPool::outside_wait_begins() {
  std::lock_guard lock(mutex_);
  --running_;
  ++waiting_;
  // The place this task leaves may go to a queued fan-out, on an idle thread or a new one.
  grow();
  ready_.notify_one();
}

void WorkerPool::outside_wait_ends() {
  std::lock_guard lock(mutex_);
  --waiting_;
  ++running_;
}

void WorkerPool::run_untaken() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || runnable() <= idle_) return;
      const bool refused = grow().has_value();
      if (!refused && threads_.size() < ceiling_) return;  // the threads started take them
      if (runnable() <= idle_) return;
      // This thread runs the task as part of its own: the counts stay as they are.
      auto& queue = fan_out_.empty() ? outside_ : fan_out_;
      task = std::move(queue.front());
      queue.pop_front();
    }
    task();
  }
}

void run_tasks_no_thread_takes() {
  if (current_pool != nullptr && !waiting_outside) current_pool->run_untaken();
}

void WorkerPool::join() {
  std::deque<std::function<void()>> unrun;
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closing_ = true;
    grow();  // tasks left queued when no thread could be had get one now, if one can be had
    ready_.notify_all();
    // A thread ends only once nothing is left for it to run; what is left after the last one
    // is what no thread could be started for.
    all_ended_.wait(lock, [&] { return threads_.empty(); });
    closed_ = true;
    unrun.swap(outside_);
    for (auto& t : fan_out_) unrun.push_back(std::move(t));
    fan_out_.clear();
  }
  unrun.clear();  // dropped outside the lock: what they hold may post in turn (and is dropped)
  reap();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

WaitingOutside::WaitingOutside() noexcept : pool_(waiting_outside ? nullptr : current_pool) {
  if (!pool_) return;
  waiting_outside = true;
  pool_->outside_wait_begins();
}

WaitingOutside::~WaitingOutside() {
  if (!pool_) return;
  pool_->outside_wait_ends();
  waiting_outside = false;
}

}  // namespace cv::rt

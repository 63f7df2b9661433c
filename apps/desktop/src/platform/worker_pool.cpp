#include "platform/worker_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace cv::rt {

namespace {
// The pool whose thread this is, if any: what tells a fan-out from a task posted from outside.
thread_local const WorkerPool* current_pool = nullptr;
}  // namespace

WorkerPool::WorkerPool(std::size_t cap, std::size_t reserve, std::chrono::milliseconds linger)
    : cap_(std::max<std::size_t>(1, cap)),
      fan_out_cap_(cap_ > reserve ? cap_ - reserve : 1),
      linger_(linger) {}

WorkerPool::~WorkerPool() { join(); }

std::size_t WorkerPool::runnable() const {
  const std::size_t room = fan_out_cap_ > running_ ? fan_out_cap_ - running_ : 0;
  return outside_.size() + std::min(fan_out_.size(), room);
}

void WorkerPool::grow() {
  while (runnable() > idle_ && threads_.size() < cap_) {
    auto self = threads_.emplace(threads_.end());
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (const std::system_error&) {
      // The system has no thread to give now: the task waits for one of ours to come free.
      threads_.erase(self);
      return;
    }
    ++idle_;
  }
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
    std::lock_guard lock(mutex_);
    if (!closed_) {
      (current_pool == this ? fan_out_ : outside_).push_back(std::move(task));
      grow();
      ready_.notify_one();
      return;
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

void WorkerPool::join() {
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closing_ = true;
    grow();  // tasks left queued when no thread could be had get one now
    ready_.notify_all();
    all_ended_.wait(lock, [&] { return threads_.empty() && outside_.empty() && fan_out_.empty(); });
    closed_ = true;
  }
  reap();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace cv::rt

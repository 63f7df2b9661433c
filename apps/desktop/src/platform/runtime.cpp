#include "platform/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/worker_pool.hpp"

namespace cv::rt {

namespace {
// The most workers the process runs at once. Each thread alive costs the quitting program its
// teardown (under the sanitizers a large share of the quitting time), so the cap stays near a
// thousand: an import of thousands of feeds then fetches them in runs of that many.
constexpr std::size_t kWorkerCap = 1024;
// Threads left idle this long end; a burst of waiting tasks leaves no crowd behind it.
constexpr std::chrono::seconds kIdleLinger{10};
// Of the workers, the share that fan-outs may not take: one in sixteen.
constexpr std::size_t kReserveShare = 16;
}  // namespace

struct Runtime::Impl {
  WorkerPool workers;
  asio::thread_pool blocking;
  asio::io_context timers;
  asio::executor_work_guard<asio::io_context::executor_type> timer_guard;
  std::thread timer_thread;
  // Timers not yet fired: cancelled at shutdown so that what their functions hold is let go
  // then, not when the process's statics go.
  std::mutex timer_mutex;
  std::set<std::shared_ptr<asio::steady_timer>> armed;

  // Tasks posted and not yet ended (run or skipped); stop_by waits for none to be left.
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t pending = 0;
  std::atomic<bool> stopping{false};
  bool joined = false;  // guarded by mutex

  Impl(std::size_t w, std::size_t b, WorkerPool::ThreadStarter start)
      : workers(w, w / kReserveShare, kIdleLinger, std::move(start)),
        blocking(b),
        timer_guard(asio::make_work_guard(timers)) {
    timer_thread = std::thread([this] { timers.run(); });
  }
};

Runtime::Runtime(std::size_t workers, std::size_t blocking, WorkerPool::ThreadStarter start_worker)
    : impl_(std::make_unique<Impl>(workers, blocking, std::move(start_worker))) {}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
  // Workers mostly wait on peers, not on the processor: an import fetches every feed of a list
  // of thousands at once, each waiting out its time-outs on a host that may never answer. The
  // threads are started as tasks come, so the cap only stops a runaway; a waiting thread costs
  // the stack pages it has touched.
  static Runtime rt(kWorkerCap,
                    std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return rt;
}

std::function<void()> Runtime::tracked(std::function<void()> task) {
  // The task ends when its ticket goes: after it ran, or when it is dropped unrun (skipped,
  // refused at posting, or left when no thread could be had), so stop_by never waits on it.
  struct Ticket {
    Impl* impl;
    std::function<void()> task;
    Ticket(Impl* i, std::function<void()> t) : impl(i), task(std::move(t)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      task = nullptr;  // what the task holds goes before it counts as ended
      std::lock_guard lock(impl->mutex);
      if (--impl->pending == 0) impl->idle.notify_all();
    }
  };
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mutex);
    ++impl->pending;
  }
  auto ticket = std::make_shared<Ticket>(impl, std::move(task));
  return [ticket = std::move(ticket)]() mutable {
    if (!ticket->impl->stopping.load()) ticket->task();
    ticket.reset();
  };
}

void Runtime::spawn(std::function<void()> task) {
  if (impl_->stopping.load()) return;
  impl_->workers.post(tracked(std::move(task)));
}

void Runtime::post_blocking(std::function<void()> task) {
  if (impl_->stopping.load()) return;
  asio::post(impl_->blocking, tracked(std::move(task)));
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->timers, delay);
  {
    std::lock_guard lock(impl_->timer_mutex);
    impl_->armed.insert(timer);
  }
  timer->async_wait([this, timer, f = std::move(f)](const std::error_code& ec) mutable {
    {
      std::lock_guard lock(impl_->timer_mutex);
      impl_->armed.erase(timer);
    }
    if (ec) return;
    try {
      spawn(std::move(f));
    } catch (const Error&) {
      // No worker could be had: f is dropped, as a timer is when quitting, and this thread goes on.
    }
  });
}

void Runtime::shutdown() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->joined) return;
    impl_->joined = true;
  }
  impl_->timer_guard.reset();
  impl_->timers.stop();
  if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
  {
    std::lock_guard lock(impl_->timer_mutex);
    for (const auto& t : impl_->armed) t->cancel();
  }
  impl_->timers.restart();
  impl_->timers.poll();  // the cancelled waits end here, and their functions are destroyed
  impl_->workers.join();
  impl_->blocking.join();
}

bool Runtime::stop_by(std::chrono::steady_clock::time_point deadline) {
  impl_->stopping.store(true);
  impl_->timers.stop();
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->idle.wait_until(lock, deadline, [&] { return impl_->pending == 0; })) return false;
  }
  shutdown();
  return true;
}

}  // namespace cv::rt

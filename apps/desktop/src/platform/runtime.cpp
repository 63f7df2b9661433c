#include "platform/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace cv::rt {

struct Runtime::Impl {
  asio::thread_pool workers;
  asio::thread_pool blocking;
  asio::io_context timers;
  asio::executor_work_guard<asio::io_context::executor_type> timer_guard;
  std::thread timer_thread;

  Impl(std::size_t w, std::size_t b)
      : workers(w), blocking(b), timer_guard(asio::make_work_guard(timers)) {
    timer_thread = std::thread([this] { timers.run(); });
  }
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : impl_(std::make_unique<Impl>(workers, blocking)) {}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
  // Workers block on network calls (one feed refresh per thread, batches of five, an OPML
  // import of many feeds), so the pool is sized well above the core count.
  static Runtime rt(std::max<std::size_t>(32, std::thread::hardware_concurrency() * 4),
                    std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return rt;
}

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->workers, std::move(task)); }

void Runtime::post_blocking(std::function<void()> task) {
  asio::post(impl_->blocking, std::move(task));
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->timers, delay);
  timer->async_wait([this, timer, f = std::move(f)](const std::error_code& ec) mutable {
    if (!ec) spawn(std::move(f));
  });
}

void Runtime::shutdown() {
  if (!impl_) return;
  impl_->timer_guard.reset();
  impl_->timers.stop();
  if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
  impl_->workers.join();
  impl_->blocking.join();
}

}  // namespace cv::rt

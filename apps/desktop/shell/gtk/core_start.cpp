/*
 * Builds the core's state on a worker thread, keeps it in built_ for finish(), and posts
 * hand_over() to the GTK thread, which calls on_ready_, sets ready_ and runs the queued work.
 */
#include "core_start.hpp"

#include <exception>
#include <utility>

#include "app/startup.hpp"
#include "main_thread.hpp"

namespace corvella {

CoreStart::~CoreStart() {
  if (thread_.joinable()) thread_.join();
}

void CoreStart::begin(cv::Shell& shell, Ready on_ready, Failed on_failed) {
  on_ready_ = std::move(on_ready);
  on_failed_ = std::move(on_failed);
  thread_ = std::thread([this, &shell] {
    try {
      std::shared_ptr<cv::AppState> state = cv::setup_hook(shell);
      {
        std::lock_guard lock(mutex_);
        built_ = state;
      }
      post_to_main([this, state] { hand_over(state); });
    } catch (const std::exception& e) {
      // The text is copied because the exception is gone by the time the posted call runs.
      post_to_main([this, text = std::string(e.what())] { on_failed_(text); });
    }
  });
}

void CoreStart::hand_over(std::shared_ptr<cv::AppState> state) {
  try {
    on_ready_(std::move(state));
  } catch (const std::exception& e) {
    on_failed_(e.what());
    return;
  }
  ready_ = true;
  // A call that arrives while these run (in a dialog's own event loop) finds the core ready and
  // runs at once.
  for (auto& work : std::exchange(waiting_, {})) work();
}

void CoreStart::when_ready(std::function<void()> work) {
  if (ready_) work();
  else waiting_.push_back(std::move(work));
}

std::shared_ptr<cv::AppState> CoreStart::finish() {
  // Joined before locking: the worker takes mutex_ to store built_, so waiting for it with the
  // lock held could deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return built_;
}

}  // namespace corvella

#pragma once
// Work handed from other threads to a shell's event loop, which may have ended. Once the loop's
// thread says so, nothing more is queued and every caller still waiting for a result is let go:
// a dialog asked for while the program quits answers as cancelled instead of waiting for ever on
// a loop nobody runs.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace cv {

class LoopGate {
 public:
  // post queues a function for the loop's thread.
  explicit LoopGate(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

  // Queues f for the loop; false, and f dropped, once the loop has ended.
  bool post(std::function<void()> f) {
    if (ended()) return false;
    post_([shared = shared_, f = std::move(f)] {
      if (!shared->is_ended()) f();
    });
    return true;
  }

  // From another thread: runs f on the loop and waits for its result; nullopt when the loop
  // ended before f ran.
  template <class R>
  std::optional<R> call(std::function<R()> f) {
    struct Job {
      std::function<R()> f;
      std::optional<R> result;
      bool done = false;
    };
    auto job = std::make_shared<Job>();
    job->f = std::move(f);
    if (ended()) return std::nullopt;
    // Shared with the queued function: a loop that runs it late finds the job still there.
    post_([shared = shared_, job] {
      if (shared->is_ended()) return;
      R r = job->f();
      std::lock_guard lock(shared->mutex);
      job->result = std::move(r);
      job->done = true;
      shared->changed.notify_all();
    });
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return job->done || shared_->ended; });
    return std::move(job->result);
  }

  // On the loop's thread once the loop runs nothing more.
  void end() {
    std::lock_guard lock(shared_->mutex);
    shared_->ended = true;
    shared_->changed.notify_all();
  }

  bool ended() const { return shared_->is_ended(); }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;  // guarded by mutex
    bool is_ended() {
      std::lock_guard lock(mutex);
      return ended;
    }
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::function<void(std::function<void()>)> post_;
};

}  // namespace cv

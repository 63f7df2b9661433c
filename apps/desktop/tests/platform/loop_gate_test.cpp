#include "platform/loop_gate.hpp"

#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "support/test_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An event loop on a thread of its own, which runs what is queued until it is ended; held, it
// takes nothing off the queue (a loop busy elsewhere).
class FakeLoop {
 public:
  cv::LoopGate gate{[this](std::function<void()> f) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(f));
    wake_.notify_all();
  }};

  FakeLoop() {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return ended_ || (!held_ && !queue_.empty()); });
        if (ended_) break;
        auto f = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        f();
        lock.lock();
      }
      lock.unlock();
      gate.end();  // as a shell does once its loop has returned
    });
  }
  ~FakeLoop() { end(); }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool held_ = false, ended_ = false;
  std::thread thread_;
};

// A shell whose dialogs run on its loop, as the window's do.
class LoopShell : public cv::testing::RecordingShell {
 public:
  FakeLoop loop;
  std::optional<fs::path> save_file(const cv::DialogOptions& opts) override {
    return loop.gate.call<std::optional<fs::path>>([this, opts] { return RecordingShell::save_file(opts); })
        .value_or(std::nullopt);
  }
  void run_on_main(std::function<void()> f) override { loop.gate.post(std::move(f)); }
};

TEST(LoopGate, DialogAfterTheLoopEndedAnswersCancelled) {
  auto state = cv::testing::make_state();
  LoopShell shell;
  state->shell = &shell;
  const fs::path target = state->data_dir / "feeds.opml";
  shell.dialog_answer = target;

  // While the loop runs, the dialog's answer is used.
  auto exported = cv::testing::call(*state, "export_opml_to_file");
  ASSERT_TRUE(exported.ok) << exported.error();
  EXPECT_EQ(exported.value["path"], target.string());
  EXPECT_TRUE(fs::exists(target));
  fs::remove(target);

  // A dialog asked for while the loop is busy, then the loop ends: the command is answered as
  // cancelled instead of waiting for ever, and the dialog never opens.
  shell.loop.hold();
  auto waiting = std::async(std::launch::async, [&] { return cv::testing::call(*state, "export_opml_to_file"); });
  for (int i = 0; i < 400 && shell.loop.queued() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(shell.loop.queued(), 1u);
  shell.loop.end();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the dialog waits on the ended loop";
  auto cancelled = waiting.get();
  ASSERT_TRUE(cancelled.ok) << cancelled.error();
  EXPECT_TRUE(cancelled.value["path"].is_null());

  // A dialog asked for after the loop ended answers at once; work for the loop is dropped.
  auto late = cv::testing::call(*state, "export_opml_to_file");
  ASSERT_TRUE(late.ok) << late.error();
  EXPECT_TRUE(late.value["path"].is_null());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(shell.dialogs.size(), 1u);
  bool ran = false;
  shell.run_on_main([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(shell.loop.gate.post([] {}));
}

}  // namespace

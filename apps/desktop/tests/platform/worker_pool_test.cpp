#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// Tasks that wait on each other all get a thread at once, and the threads end once idle.
TEST(WorkerPool, GrowsForWaitingTasksAndShrinksWhenIdle) {
  cv::rt::WorkerPool pool{64, 0, 50ms};
  constexpr int kTasks = 40;
  std::mutex m;
  std::condition_variable all_started;
  int started = 0;
  int together = 0;
  for (int i = 0; i < kTasks; ++i)
    pool.post([&] {
      std::unique_lock lock(m);
      ++started;
      all_started.notify_all();
      if (all_started.wait_for(lock, 10s, [&] { return started == kTasks; })) ++together;
    });
  ASSERT_TRUE(cv::testing::wait_until([&] {
    std::lock_guard lock(m);
    return started == kTasks;
  }, 20s));
  EXPECT_TRUE(cv::testing::wait_until([&] { return pool.threads() == 0; }, 20s)) << pool.threads() << " threads left";
  std::lock_guard lock(m);
  EXPECT_EQ(together, kTasks);
}

}  // namespace

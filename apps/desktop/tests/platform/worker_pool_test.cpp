#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "formats/error.hpp"
#include "support/no_thread.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using cv::rt::WaitingOutside;
using cv::rt::WorkerPool;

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

// Posts a task that sets the returned future, and waits on it under the mark, a bounded while.
bool child_ran_under_mark(WorkerPool& pool) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  pool.post([done] { done->set_value(); });
  WaitingOutside mark;
  return ran.wait_for(10s) == std::future_status::ready;
}

// Fan-outs that fill their whole share and each wait on a fan-out of their own: the waits are
// marked, so the children still get threads.
TEST(WorkerPool, FanOutsWaitingOnTheirFanOutsUnderTheMarkLetThemRun) {
  WorkerPool pool{4, 1, 10s};  // fan-outs may run three at once
  constexpr int kParents = 3;
  std::atomic<int> children_ran{0};
  auto lead_done = std::make_shared<std::promise<void>>();
  auto lead = lead_done->get_future();
  pool.post([&, lead_done] {
    std::shared_ptr<std::promise<void>> parents_done[kParents];
    std::future<void> parents[kParents];
    for (int i = 0; i < kParents; ++i) {
      parents_done[i] = std::make_shared<std::promise<void>>();
      parents[i] = parents_done[i]->get_future();
      pool.post([&, done = parents_done[i]] {
        if (child_ran_under_mark(pool)) ++children_ran;
        done->set_value();
      });
    }
    {
      WaitingOutside mark;  // the lead, too, leaves its place to the parents
      for (auto& p : parents) p.wait_for(30s);
    }
    lead_done->set_value();
  });
  ASSERT_EQ(lead.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(children_ran, kParents);
}

// Only the outermost mark of a thread counts, however the marks nest; off the pool a mark does
// nothing. With one thread and no other place, a child runs only while its parent is marked.
TEST(WorkerPool, NestedMarksCountOnce) {
  WorkerPool pool{1, 0, 10s};
  { WaitingOutside off_pool; }
  std::promise<bool> inside_both, after_inner, after_both;
  auto both = inside_both.get_future(), inner = after_inner.get_future(), done = after_both.get_future();
  pool.post([&] {
    {
      WaitingOutside outer;
      {
        WaitingOutside inner_mark;
        inside_both.set_value(child_ran_under_mark(pool));
      }
      after_inner.set_value(child_ran_under_mark(pool));  // the outer mark still holds
    }
    after_both.set_value(child_ran_under_mark(pool));  // a mark of its own again
  });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(both.get());
  EXPECT_TRUE(inner.get());
  EXPECT_TRUE(done.get());
}

// Marked tasks leave the cap, but threads alive stop at four times the cap; the queued tasks
// run once the marked ones end.
TEST(WorkerPool, MarkedTasksStopAtTheCeiling) {
  WorkerPool pool{2, 0, 10s};
  constexpr int kTasks = 20;
  constexpr int kCeiling = 8;
  std::mutex m;
  std::condition_variable released;
  bool open = false;
  std::atomic<int> started{0}, ended{0};
  for (int i = 0; i < kTasks; ++i)
    pool.post([&] {
      WaitingOutside mark;
      ++started;
      std::unique_lock lock(m);
      released.wait_for(lock, 10s, [&] { return open; });
      ++ended;
    });
  EXPECT_TRUE(cv::testing::wait_until([&] { return started >= kCeiling; }, 20s)) << started;
  std::this_thread::sleep_for(100ms);  // room for a thread past the ceiling to show
  EXPECT_EQ(started, kCeiling);
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kCeiling));
  {
    std::lock_guard lock(m);
    open = true;
  }
  released.notify_all();
  EXPECT_TRUE(cv::testing::wait_until([&] { return ended == kTasks; }, 20s)) << ended << " ended";
}

// Joins the pool on a thread of its own; a join that hangs leaves the pool leaked, not the run.
bool joins_within(std::unique_ptr<WorkerPool>& pool, std::chrono::seconds limit) {
  auto joined = std::make_shared<std::promise<void>>();
  auto fut = joined->get_future();
  std::thread([p = pool.get(), joined] {
    p->join();
    joined->set_value();
  }).detach();
  if (fut.wait_for(limit) != std::future_status::ready) {
    (void)pool.release();
    return false;
  }
  return true;
}

std::string post_error(WorkerPool& pool, std::function<void()> task) {
  try {
    pool.post(std::move(task));
  } catch (const cv::Error& e) {
    return e.what();
  }
  return "(posted)";
}

// When the system gives no thread, a task either waits for a thread of the pool that is alive
// or is refused at once; none is left queued for a join to wait on.
TEST(WorkerPool, TaskNoThreadCanBeStartedForIsRefused) {
  std::atomic<int> may_start{0};
  auto start = [&](std::function<void()> f) {
    if (may_start.fetch_sub(1) <= 0) return cv::testing::no_thread(std::move(f));
    return std::thread(std::move(f));
  };
  const std::string refused = cv::testing::no_thread_error();

  {  // none alive: refused, and what the task holds is let go
    auto pool = std::make_unique<WorkerPool>(4, 0, 50ms, start);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    EXPECT_EQ(post_error(*pool, [held = std::move(held)] { ++*held; }), refused);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(joins_within(pool, 10s)) << "join waited on a task no thread runs";
  }
  {  // one alive: the task waits for it, and runs
    may_start = 1;
    auto pool = std::make_unique<WorkerPool>(4, 0, 50ms, start);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    EXPECT_EQ(post_error(*pool, [&, gate] {
      gate.wait_for(10s);
      ++ran;
    }), "(posted)");
    EXPECT_EQ(post_error(*pool, [&] { ++ran; }), "(posted)");
    release.set_value();
    EXPECT_TRUE(cv::testing::wait_until([&] { return ran == 2; }, 20s)) << ran << " ran";
    // Once that thread has lingered out, nothing is alive to take a task.
    EXPECT_TRUE(cv::testing::wait_until([&] { return pool->threads() == 0; }, 20s));
    EXPECT_EQ(post_error(*pool, [&] { ++ran; }), refused);
    EXPECT_TRUE(joins_within(pool, 10s)) << "join waited on a task no thread runs";
    EXPECT_EQ(ran, 2);
  }
}

}  // namespace

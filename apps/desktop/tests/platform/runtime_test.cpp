#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/error.hpp"
#include "support/no_thread.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// What a blocking call answers, taken on a thread of its own; a call that never returns ends
// the run at once instead of hanging it.
std::string blocking_answer(cv::rt::Runtime& rt) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto fut = answer->get_future();
  std::thread([&rt, answer] {
    try {
      answer->set_value("ran: " + std::to_string(rt.blocking([] { return 7; })));
    } catch (const std::exception& e) {
      answer->set_value(e.what());
    }
  }).detach();
  if (fut.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "a blocking call made while quitting never returned\n");
    std::abort();
  }
  return fut.get();
}

TEST(Runtime, BlockingWorkRunsAndAnswersQuittingOnceStopped) {
  cv::rt::Runtime rt{1, 1};
  EXPECT_EQ(blocking_answer(rt), "ran: 7");
  ASSERT_TRUE(rt.stop_by(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(blocking_answer(rt), cv::rt::kQuitting);
}

// Work queued behind a running job when quitting begins is dropped: its caller hears so.
TEST(Runtime, BlockingWorkQueuedWhenQuittingBeginsAnswersQuitting) {
  cv::rt::Runtime rt{1, 1};
  std::promise<void> started, release;
  std::shared_future<void> gate = release.get_future().share();
  std::thread holder([&] {
    rt.blocking([&] {
      started.set_value();
      gate.wait();
      return 0;
    });
  });
  started.get_future().wait();
  auto queued = std::async(std::launch::async, [&] { return blocking_answer(rt); });
  std::this_thread::sleep_for(50ms);  // queued by now, or refused at once: both must answer
  EXPECT_FALSE(rt.stop_by(std::chrono::steady_clock::now() + 10ms));  // the holder still runs
  release.set_value();
  holder.join();
  EXPECT_EQ(queued.get(), cv::rt::kQuitting);
  EXPECT_TRUE(rt.stop_by(std::chrono::steady_clock::now() + 5s));
}

// A task that fans out into many waiting tasks (an import's fetches) leaves threads for the
// tasks posted from elsewhere (the page's commands).
TEST(Runtime, FanOutLeavesRoomForOtherTasks) {
  cv::rt::Runtime rt{16, 1};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting{0};
  auto fan_out = rt.spawn_future([&] {
    std::vector<std::future<void>> fetches;
    for (int i = 0; i < 40; ++i)
      fetches.push_back(rt.spawn_future([&] {
        ++waiting;
        gate.wait();
      }));
    for (auto& f : fetches) f.get();
  });
  // Sixteen threads: the fan-out itself and fourteen of its tasks are as far as it goes.
  const bool filled = cv::testing::wait_until([&] { return waiting >= 14; }, 20s);
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  const bool answered = ran.get_future().wait_for(10s) == std::future_status::ready;
  release.set_value();
  fan_out.get();
  EXPECT_TRUE(filled) << waiting << " of the fan-out's tasks started";
  EXPECT_TRUE(answered) << "a task posted from outside waited behind the fan-out";
  EXPECT_EQ(waiting, 40);
}

// A task that waits through these helpers on tasks it spawned leaves them its worker: with one
// worker in all, they still run; and when the system gives no thread past the one the task runs
// on, the task runs them itself.
TEST(Runtime, WaitingOnSpawnedTasksLeavesThemTheWorker) {
  struct Case {
    const char* what;
    std::size_t workers;
    int threads_to_give;  // then the system gives none; -1: as many as asked for
  } cases[] = {
      {"one worker", 1, -1},
      {"one thread, then none to be had", 8, 1},
  };
  for (const auto& c : cases) {
    auto given = std::make_shared<std::atomic<int>>(0);
    auto start = [c, given](std::function<void()> f) {
      if (c.threads_to_give >= 0 && given->fetch_add(1) >= c.threads_to_give)
        return cv::testing::no_thread(std::move(f));
      return std::thread(std::move(f));
    };
    auto rt = std::make_unique<cv::rt::Runtime>(c.workers, 2, start);
    auto outer = rt->spawn_future([r = rt.get()] {
      auto first = r->spawn_future([] { return 10; });
      int sum = cv::rt::wait_for_result(first);
      std::vector<std::future<int>> more;
      for (int i = 1; i <= 3; ++i) more.push_back(r->spawn_future([i] { return i; }));
      cv::rt::wait_for_all(more);
      for (auto& f : more) sum += f.get();
      return sum;
    });
    const bool ended = outer.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << c.what << ": the task waited on tasks that got no worker";
    if (!ended) {
      (void)rt.release();  // its shutdown would wait on them too
      continue;
    }
    EXPECT_EQ(outer.get(), 16) << c.what;
  }
}

// With no worker to be had, a task is refused at once and counts as ended: quitting does not wait
// on it, and a timer whose task is refused lets it go without ending the timer thread.
TEST(Runtime, TaskNoWorkerCanBeHadForIsRefusedAndEnds) {
  auto rt = std::make_unique<cv::rt::Runtime>(4, 1, cv::testing::no_thread);
  EXPECT_THROW(rt->spawn([] {}), cv::Error);
  EXPECT_THROW(rt->spawn_future([] { return 1; }), cv::Error);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  rt->after(0ms, [held = std::move(held)] { ++*held; });
  EXPECT_TRUE(cv::testing::wait_until([&] { return watch.expired(); }, 10s));
  const bool stopped = rt->stop_by(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(stopped) << "quitting waited on a task that never ran";
  if (!stopped) (void)rt.release();  // its shutdown would wait on that task too
}

}  // namespace

#include "platform/shared_commits.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using cv::sqlite::Database;
using Db = cv::Poisonable<Database>;

struct Rows {
  Db db{Database::open_memory()};
  cv::SharedCommits commits{db};
  int committed = 0;  // transactions committed on the connection since the table was made
  Rows() {
    db.with([&](Database& c) {
      c.exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
      sqlite3_commit_hook(c.handle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &committed);
    });
  }
  std::int64_t count() {
    return db.with([](Database& c) { return c.query_row("SELECT COUNT(*) FROM t", [](cv::sqlite::Statement& st) { return st.get_int64(0); }); });
  }
};

// Runs the steps from threads of their own while the lock is held, so that all of them are
// queued when it comes free; answers what each run threw (empty: nothing; an exception other
// than cv::Error is marked "other: "). A run that never returns ends the test run at once
// instead of hanging it.
std::vector<std::optional<std::string>> run_queued(Rows& r, const std::vector<cv::SharedCommits::Step>& steps) {
  std::vector<std::optional<std::string>> errors(steps.size());
  std::vector<std::future<void>> ended;
  std::vector<std::thread> threads;
  r.db.with([&](Database&) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::packaged_task<void()> run([&, i] {
        try {
          r.commits.run(steps[i]);
        } catch (const cv::Error& e) {
          errors[i] = e.what();
        } catch (const std::exception& e) {
          errors[i] = std::string("other: ") + e.what();
        }
      });
      ended.push_back(run.get_future());
      threads.emplace_back(std::move(run));
    }
    while (r.commits.waiting() < steps.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& e : ended)
    if (e.wait_until(deadline) != std::future_status::ready) {
      std::fprintf(stderr, "a queued step was never answered\n");
      std::abort();
    }
  for (auto& t : threads) t.join();
  return errors;
}

TEST(SharedCommits, QueuedStepsShareOneTransactionAndKeepTheirOwnFailures) {
  Rows r;
  r.db.with([](Database& c) { c.execute("INSERT INTO t (id, v) VALUES (100, 'before')"); });
  const int committed_before = r.committed;
  std::vector<cv::SharedCommits::Step> steps;
  for (int i = 0; i < 8; ++i)
    steps.push_back([i](Database& c) {
      // Step 5 repeats the row stored before, whichever order the steps are queued in.
      c.execute("INSERT INTO t (id, v) VALUES (?1, 'x')", i == 5 ? 100 : i);
    });
  auto errors = run_queued(r, steps);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(errors[i].has_value(), i == 5) << i;
  ASSERT_TRUE(errors[5]);
  EXPECT_NE(errors[5]->find("UNIQUE constraint failed"), std::string::npos) << *errors[5];
  EXPECT_EQ(r.count(), 8);
  EXPECT_FALSE(r.db.with([](Database& c) { return c.in_transaction(); }));
  EXPECT_EQ(r.committed - committed_before, 1) << "one commit for all the steps";
}

// A failure that SQLite answers by rolling back the whole transaction would take the steps
// before it along: those are run again, each on its own, and keep their rows.
TEST(SharedCommits, AStepThatRollsBackTheBatchCostsTheOthersNothing) {
  Rows r;
  r.db.with([](Database& c) {
    c.exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.v = 'no' BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  });
  std::vector<cv::SharedCommits::Step> steps;
  for (int i = 0; i < 6; ++i)
    steps.push_back([i](Database& c) { c.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", i, i == 2 ? "no" : "yes"); });
  auto errors = run_queued(r, steps);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(errors[i], i == 2 ? std::optional<std::string>("refused") : std::nullopt) << i;
  EXPECT_EQ(r.count(), 5);
}

// An exception of another kind is the step's own answer too; the others keep their rows. A
// transaction left open on the connection (by a ROLLBACK or RELEASE that failed) is no place
// for them: nothing would ever commit it, so it is rolled back and the steps share their own.
TEST(SharedCommits, AStepThrowingAnotherKindCostsTheOthersNothing) {
  for (bool open_before : {false, true}) {
    SCOPED_TRACE(open_before ? "transaction left open" : "no transaction open");
    Rows r;
    if (open_before) r.db.with([](Database& c) { c.exec_batch("BEGIN; INSERT INTO t (id, v) VALUES (100, 'left open')"); });
    std::vector<cv::SharedCommits::Step> steps;
    for (int i = 0; i < 8; ++i)
      steps.push_back([i](Database& c) {
        if (i == 3) throw std::bad_alloc();
        c.execute("INSERT INTO t (id, v) VALUES (?1, 'x')", i);
      });
    auto errors = run_queued(r, steps);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(errors[i], i == 3 ? std::optional<std::string>("other: std::bad_alloc") : std::nullopt) << i;
    EXPECT_FALSE(r.db.poisoned());
    EXPECT_EQ(r.count(), 7);
    EXPECT_FALSE(r.db.with([](Database& c) { return c.in_transaction(); }));
    EXPECT_EQ(r.committed, 1);
  }
}

TEST(SharedCommits, APoisonedLockAnswersItsError) {
  Rows r;
  EXPECT_THROW(r.db.with([](Database&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  try {
    r.commits.run([](Database& c) { c.execute("INSERT INTO t (id, v) VALUES (1, 'x')"); });
    ADD_FAILURE() << "no error";
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), cv::kPoisonedLock);
  }
}

}  // namespace

#include "platform/shared_commits.hpp"

#include <gtest/gtest.h>

#include <chrono>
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
  Rows() {
    db.with([](Database& c) { c.exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"); });
  }
  std::int64_t count() {
    return db.with([](Database& c) { return c.query_row("SELECT COUNT(*) FROM t", [](cv::sqlite::Statement& st) { return st.get_int64(0); }); });
  }
};

// Runs the steps from threads of their own while the lock is held, so that all of them are
// queued when it comes free; answers what each run threw (empty: nothing).
std::vector<std::optional<std::string>> run_queued(Rows& r, const std::vector<cv::SharedCommits::Step>& steps) {
  std::vector<std::optional<std::string>> errors(steps.size());
  std::vector<std::thread> threads;
  r.db.with([&](Database&) {
    for (std::size_t i = 0; i < steps.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          r.commits.run(steps[i]);
        } catch (const cv::Error& e) {
          errors[i] = e.what();
        }
      });
    while (r.commits.waiting() < steps.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (auto& t : threads) t.join();
  return errors;
}

TEST(SharedCommits, QueuedStepsShareOneTransactionAndKeepTheirOwnFailures) {
  Rows r;
  r.db.with([](Database& c) { c.execute("INSERT INTO t (id, v) VALUES (100, 'before')"); });
  std::vector<bool> shared(8);
  std::vector<cv::SharedCommits::Step> steps;
  for (int i = 0; i < 8; ++i)
    steps.push_back([&, i](Database& c) {
      shared[i] = c.in_transaction();
      // Step 5 repeats the row stored before, whichever order the steps are queued in.
      c.execute("INSERT INTO t (id, v) VALUES (?1, 'x')", i == 5 ? 100 : i);
    });
  auto errors = run_queued(r, steps);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(shared[i]) << i;
    EXPECT_EQ(errors[i].has_value(), i == 5) << i;
  }
  ASSERT_TRUE(errors[5]);
  EXPECT_NE(errors[5]->find("UNIQUE constraint failed"), std::string::npos) << *errors[5];
  EXPECT_EQ(r.count(), 8);
  EXPECT_FALSE(r.db.with([](Database& c) { return c.in_transaction(); }));  // committed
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

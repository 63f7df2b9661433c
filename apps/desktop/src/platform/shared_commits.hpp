#pragma once
// Database steps of many concurrent tasks, committed together.
//
// A commit costs a disk sync (several milliseconds), so thousands of tasks that each commit on
// their own take minutes, and while they queue for the connection every other user waits behind
// them. Here a task hands its step over and waits: whichever waiting task finds no commit under
// way takes the lock once, runs every step queued by then (at most kBatch) in one transaction and
// commits it. The lock is held for one short batch at a time.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/poisonable.hpp"
#include "platform/sqlite.hpp"

namespace cv {

class SharedCommits {
 public:
  using Step = std::function<void(sqlite::Database&)>;
  static constexpr std::size_t kBatch = 64;

  explicit SharedCommits(Poisonable<sqlite::Database>& db) : db_(db) {}
  SharedCommits(const SharedCommits&) = delete;
  SharedCommits& operator=(const SharedCommits&) = delete;

  // Runs step in the next shared transaction and returns once that is committed. What a step
  // throws, of any kind, comes back from its own run only, and its failed statement is undone
  // alone, as without a transaction. When the batch cannot be committed together (SQLite rolled
  // it back, or the commit failed), each of its steps is run once more on its own and answers as
  // it would have alone; steps are written so that running one again does the same. A
  // transaction found open on the connection, left by a ROLLBACK or RELEASE that failed, is
  // rolled back first, since nothing would commit the steps inside it. A poisoned lock answers
  // its error.
  void run(const Step& step);
  // run for many steps of one caller at once, in their order: answers what each step threw
  // (null for the ones that ended well), once all of them are committed.
  std::vector<std::exception_ptr> run_all(const std::vector<Step>& steps);

  // How many steps wait for a batch (for tests).
  std::size_t waiting();

 private:
  struct Job {
    const Step* step;
    std::exception_ptr error;
    bool done = false;
  };
  void commit_next(sqlite::Database& db);
  static void attempt(sqlite::Database& db, Job& job);

  Poisonable<sqlite::Database>& db_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Job*> queue_;
  bool committing_ = false;
};

}  // namespace cv

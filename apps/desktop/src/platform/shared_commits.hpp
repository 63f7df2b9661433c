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

// The rule for one batch of database steps, for a caller that holds the connection: the steps
// run in one transaction, committed once (a commit is a disk sync). When the batch cannot be
// committed together (no transaction could be begun, SQLite gave it up part-way as a full disk
// or a RAISE(ROLLBACK) makes it do, or COMMIT failed), every step runs again on its own, each
// committed as it ends, and so ends as it would have alone. run(i) runs step i and keeps its own
// failures (what it throws leaves as it came); a step may run twice and then does the same.
//
// A transaction found open on the connection was left by a ROLLBACK or RELEASE that failed:
// whoever began it was answered its failure and is gone, nothing would ever commit it, and steps
// run inside it would be answered as stored and then lost. It is rolled back first.
//
// When a ROLLBACK fails, nothing the batch wrote can be stored: its error is thrown, `tried`
// telling how many steps ran before (the whole batch, unrun, when it was the rollback of a
// transaction found open). What else BEGIN, COMMIT or ROLLBACK throw leaves as it came too, with
// `tried` set alike and any transaction still open rolled back.
void commit_batch(sqlite::Database& db, std::size_t count, const std::function<void(std::size_t)>& run,
                  std::size_t& tried);

class SharedCommits {
 public:
  using Step = std::function<void(sqlite::Database&)>;
  static constexpr std::size_t kBatch = 64;

  explicit SharedCommits(Poisonable<sqlite::Database>& db) : db_(db) {}
  SharedCommits(const SharedCommits&) = delete;
  SharedCommits& operator=(const SharedCommits&) = delete;

  // Runs step in the next shared transaction and returns once that is committed, by the rule of
  // commit_batch. What a step throws, of any kind, comes back from its own run only, and its
  // failed statement is undone alone, as without a transaction. A poisoned lock answers its
  // error.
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

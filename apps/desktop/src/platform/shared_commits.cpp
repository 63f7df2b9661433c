#include "platform/shared_commits.hpp"

#include <algorithm>

namespace cv {

void SharedCommits::run(const Step& step) {
  auto errors = run_all({step});
  if (errors.front()) std::rethrow_exception(errors.front());
}

std::vector<std::exception_ptr> SharedCommits::run_all(const std::vector<Step>& steps) {
  std::vector<Job> jobs;
  jobs.reserve(steps.size());
  for (const Step& step : steps) jobs.push_back(Job{&step, nullptr});
  auto all_done = [&] {
    for (const Job& j : jobs)
      if (!j.done) return false;
    return true;
  };
  std::unique_lock lock(mutex_);
  for (Job& j : jobs) queue_.push_back(&j);
  while (!all_done()) {
    if (committing_) {
      ended_.wait(lock);
      continue;
    }
    committing_ = true;
    lock.unlock();
    try {
      db_.with([&](sqlite::Database& db) { commit_next(db); });
    } catch (...) {
      // A poisoned lock, or a step that poisoned it: every step still queued gets that answer.
      std::exception_ptr error = std::current_exception();
      std::lock_guard guard(mutex_);
      for (Job* j : queue_) {
        j->error = error;
        j->done = true;
      }
      queue_.clear();
    }
    lock.lock();
    committing_ = false;
    ended_.notify_all();
  }
  std::vector<std::exception_ptr> errors;
  errors.reserve(jobs.size());
  for (Job& j : jobs) errors.push_back(j.error);
  return errors;
}

std::size_t SharedCommits::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void commit_batch(sqlite::Database& db, std::size_t count, const std::function<void(std::size_t)>& run,
                  std::size_t& tried) {
  tried = 0;
  if (count == 0) return;
  try {
    if (db.in_transaction()) {
      // Should this rollback fail too, every step is answered its error, unrun: trying again
      // would meet the same transaction.
      tried = count;
      db.exec_batch("ROLLBACK");
      tried = 0;
    }
    bool together = false;
    try {
      db.exec_batch("BEGIN");
      together = true;
    } catch (const Error&) {
      // No transaction to share (no memory for one, say): the steps run alone, each committed
      // as it ends.
    }
    if (together) {
      for (std::size_t i = 0; i < count; ++i) {
        ++tried;
        run(i);
        // A failure that SQLite answers by rolling back the whole transaction took the writes
        // of the steps before with it.
        if (!db.in_transaction()) {
          together = false;
          break;
        }
      }
      if (together) {
        try {
          db.exec_batch("COMMIT");
        } catch (const Error&) {
          together = false;
        }
      }
      // A failure here leaves the transaction open: the steps run alone would go into it.
      if (!together && db.in_transaction()) db.exec_batch("ROLLBACK");
    }
    if (!together) {
      for (std::size_t i = 0; i < count; ++i) run(i);
      tried = count;
    }
  } catch (...) {
    try {
      if (db.in_transaction()) db.exec_batch("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

// Under the database lock. The batch is taken only now, so the steps queued while the lock was
// busy go with it. Every step taken is answered here once, whatever is thrown: the ones tried
// get their answer, the others go back to the queue.
void SharedCommits::commit_next(sqlite::Database& db) {
  std::vector<Job*> batch;
  {
    std::lock_guard lock(mutex_);
    std::size_t n = std::min(queue_.size(), kBatch);
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::size_t tried = 0;  // batch[0, tried) are answered here, the others go back to the queue
  try {
    commit_batch(db, batch.size(), [&](std::size_t i) { attempt(db, *batch[i]); }, tried);
  } catch (...) {
    // Only BEGIN, COMMIT or ROLLBACK can get here.
    std::exception_ptr error = std::current_exception();
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < tried; ++i) batch[i]->error = error;
    queue_.insert(queue_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(tried), batch.end());
    batch.resize(tried);
    for (Job* j : batch) j->done = true;
    // An ordinary failure leaves the connection usable for the steps still queued; anything
    // else poisons the lock on its way out, and run answers them that.
    try {
      throw;
    } catch (const Error&) {
      return;
    }
  }
  std::lock_guard lock(mutex_);
  for (Job* j : batch) j->done = true;
}

// What a step throws, of any kind, is its own answer: its writes are as far as it got, as
// without a transaction, and the others' are not its concern.
void SharedCommits::attempt(sqlite::Database& db, Job& job) {
  job.error = nullptr;
  try {
    (*job.step)(db);
  } catch (...) {
    job.error = std::current_exception();
  }
}

}  // namespace cv

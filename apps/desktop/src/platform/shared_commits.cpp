#include "platform/shared_commits.hpp"

#include <algorithm>

namespace cv {

void SharedCommits::run(const Step& step) {
  Job job{&step, nullptr};
  std::unique_lock lock(mutex_);
  queue_.push_back(&job);
  while (!job.done) {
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
  if (job.error) std::rethrow_exception(job.error);
}

std::size_t SharedCommits::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// Under the database lock. The batch is taken only now, so the steps queued while the lock was
// busy go with it.
void SharedCommits::commit_next(sqlite::Database& db) {
  std::vector<Job*> batch;
  {
    std::lock_guard lock(mutex_);
    std::size_t n = std::min(queue_.size(), kBatch);
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    for (Job* j : batch) j->done = true;
  };
  bool shared = false;
  try {
    db.exec_batch("BEGIN");
    shared = true;
  } catch (const Error&) {
  }
  if (!shared) {
    run_alone(db, batch);
    finish();
    return;
  }
  try {
    bool together = true;
    for (Job* j : batch) {
      try {
        (*j->step)(db);
      } catch (const Error&) {
        j->error = std::current_exception();
      }
      // A failure that SQLite answers by rolling back the whole transaction took the writes of
      // the steps before with it.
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
    if (!together) {
      if (db.in_transaction()) db.exec_batch("ROLLBACK");
      run_alone(db, batch);
    }
  } catch (...) {
    try {
      if (db.in_transaction()) db.exec_batch("ROLLBACK");
    } catch (...) {
    }
    // Steps not answered yet stay queued for the caller's error.
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.begin(), batch.begin(), batch.end());
    throw;
  }
  finish();
}

void SharedCommits::run_alone(sqlite::Database& db, const std::vector<Job*>& jobs) {
  for (Job* j : jobs) {
    j->error = nullptr;
    try {
      (*j->step)(db);
    } catch (const Error&) {
      j->error = std::current_exception();
    }
  }
}

}  // namespace cv

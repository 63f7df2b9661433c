#pragma once
// One window program a data directory. The first start holds an exclusive lock on a file in the
// directory for as long as it runs, and listens on a local socket named after the directory; a
// later start on the same directory finds the lock taken, asks the holder to show its window and
// ends before it opens anything there, so that two programs never clean up or refresh one
// database at once. Programs on other data directories do not meet. The headless shell takes no
// part in this.
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace corvella {

class DataDirClaim {
 public:
  enum class Outcome {
    Held,            // this program holds the directory (or its file system cannot lock: it goes on)
    ShownElsewhere,  // another program holds it and has shown its window
    HeldElsewhere,   // another program holds it and did not answer in time
    NoLockFile,      // the lock file cannot be opened (open_error() says why): nothing is known
  };

  // How long a later start waits, all told, for the holder to show its window (its event loop
  // may be busy) or to let the directory go.
  static constexpr std::chrono::seconds kAnswerTime{10};

  DataDirClaim() = default;
  DataDirClaim(const DataDirClaim&) = delete;
  DataDirClaim& operator=(const DataDirClaim&) = delete;
  ~DataDirClaim();

  // Once, on any thread; blocks while a holder is asked to show its window, for a bounded time.
  // A holder on its way out (it refuses or drops the request) is waited for, and the lock taken
  // once it has gone.
  Outcome claim(const std::filesystem::path& dir);
  // The errno of the lock file's open, after NoLockFile.
  int open_error() const { return open_error_; }
  static std::filesystem::path lock_file(const std::filesystem::path& dir) { return dir / "window.lock"; }

  // GTK thread, after a claim that held: from then on, each request of a later start by the
  // same user runs `show`, and is answered once it has run.
  void serve(std::function<void()> show);
  // GTK thread, once the event loop has ended: requests are refused from then on, so that a
  // later start waits for the lock rather than for an answer that cannot come. The lock is kept.
  void stop_serving();
  // GTK thread, once this program no longer uses the directory (its set-up failed): requests
  // are refused and the lock is given up, so that a later start takes the directory itself.
  void let_go();

 private:
  static gboolean on_request(int fd, GIOCondition, gpointer self);

  int open_error_ = 0;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  guint watch_ = 0;
  std::function<void()> show_;
};

}  // namespace corvella

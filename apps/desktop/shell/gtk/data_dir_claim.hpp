#pragma once
// One window program a data directory. The first start holds an exclusive lock on a file in the
// directory for as long as it runs, and listens on a local socket named after the directory; a
// later start on the same directory finds the lock taken, asks the holder to show its window and
// ends before it opens anything there, so that two programs never clean up or refresh one
// database at once. Programs on other data directories do not meet. The headless shell takes no
// part in this.
#include <glib.h>

#include <filesystem>
#include <functional>
#include <string>

namespace corvella {

class DataDirClaim {
 public:
  enum class Outcome {
    Held,            // this program holds the directory (or its file system cannot lock: it goes on)
    ShownElsewhere,  // another program holds it and has shown its window
    HeldElsewhere,   // another program holds it and did not answer
  };

  DataDirClaim() = default;
  DataDirClaim(const DataDirClaim&) = delete;
  DataDirClaim& operator=(const DataDirClaim&) = delete;
  ~DataDirClaim();

  // Once, on any thread; blocks while a holder is asked to show its window.
  Outcome claim(const std::filesystem::path& dir);

  // GTK thread, after a claim that held: from then on, each request of a later start by the
  // same user runs `show`, and is answered once it has run.
  void serve(std::function<void()> show);

 private:
  static gboolean on_request(int fd, GIOCondition, gpointer self);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  guint watch_ = 0;
  std::function<void()> show_;
};

}  // namespace corvella

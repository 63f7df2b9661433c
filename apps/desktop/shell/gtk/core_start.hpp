#pragma once
// The core's set-up runs on a thread of its own while the window and the web process start, so
// the page loads meanwhile. Work that needs the core (the page's calls, asset loads) waits here
// and runs in arrival order once the set-up has returned; nothing reaches the core before that.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv {
struct AppState;
class Shell;
}  // namespace cv

namespace corvella {

class CoreStart {
 public:
  // On the GTK thread once the set-up has returned, before any waiting work runs; what it throws
  // counts as a failed set-up.
  using Ready = std::function<void(std::shared_ptr<cv::AppState>)>;
  // On the GTK thread with the failing step's text; no waiting work ever runs.
  using Failed = std::function<void(const std::string&)>;

  CoreStart() = default;
  CoreStart(const CoreStart&) = delete;
  CoreStart& operator=(const CoreStart&) = delete;
  ~CoreStart();

  // Starts the set-up steps (cv::setup_hook) on their thread. Called once, on the GTK thread.
  void begin(cv::Shell& shell, Ready on_ready, Failed on_failed);

  // GTK thread: runs work now when the core is ready, else queues it.
  void when_ready(std::function<void()> work);

  // Waits for the set-up thread and gives the state it built, if any: the event loop may have
  // ended before the state was handed over.
  std::shared_ptr<cv::AppState> finish();

 private:
  void hand_over(std::shared_ptr<cv::AppState> state);

  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<cv::AppState> built_;  // guarded by mutex_
  Ready on_ready_;
  Failed on_failed_;
  bool ready_ = false;  // GTK thread only, as is waiting_
  std::vector<std::function<void()>> waiting_;
};

}  // namespace corvella

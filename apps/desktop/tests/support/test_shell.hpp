/*
 * Code under test calls this through the Shell interface, from whatever thread it runs on; one
 * mutex guards the records, and tests read the events as a copy.
 */
#pragma once
// A Shell for tests: records events and channel messages, and answers dialogs with a set path.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace cv::testing {

class RecordingShell : public Shell {
 public:
  // Set this before the code that opens a dialog runs: the lock in pick_folder does not cover a
  // write made by the test.
  std::optional<std::filesystem::path> dialog_answer;  // nullopt = the user cancels
  std::vector<DialogOptions> dialogs;

  void emit_event(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  void send_channel(std::uint64_t channel, const nlohmann::ordered_json& message) override {
    std::lock_guard lock(mutex_);
    // The conversion to plain json sorts the keys, so only events keep the order in which theirs
    // were written.
    channel_messages_.emplace_back(channel, nlohmann::json(message));
  }
  std::optional<std::filesystem::path> pick_folder(const DialogOptions& opts) override {
    std::lock_guard lock(mutex_);
    dialogs.push_back(opts);
    return dialog_answer;
  }
  std::optional<std::filesystem::path> save_file(const DialogOptions& opts) override {
    // No lock here: pick_folder takes it, and the mutex is not recursive.
    return pick_folder(opts);
  }
  void open_url(std::string_view) override {}
  void open_path(const std::filesystem::path&) override {}
  // Runs f on the caller's thread before returning, with no lock held, so f may emit events.
  void run_on_main(std::function<void()> f) override { f(); }
  bool has_main_window() const override { return true; }

  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::vector<std::pair<std::uint64_t, nlohmann::json>> channel_messages_;
};

}  // namespace cv::testing

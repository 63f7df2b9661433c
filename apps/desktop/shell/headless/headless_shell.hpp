#pragma once
// The shell without a window: events and channel messages go to the bridge's event stream,
// dialogs answer from CORVELLA_TEST_DIALOG_PATH, opening a URL or file is only logged, the
// page's window commands are not available, and the event loop is one Asio io_context run by
// the main thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <asio/io_context.hpp>

#include "platform/shell.hpp"
#include "shell/bridge.hpp"

namespace cv::headless {

// Server-sent event fan-out: every connected /events client gets every message. Publishing
// never waits for a client: a subscriber that falls kMaxQueuedBytes behind is closed (its
// stream ends, and the page reconnects) instead of holding an ever longer backlog.
class EventHub {
 public:
  static constexpr std::size_t kMaxSubscribers = 32;
  static constexpr std::size_t kMaxQueuedBytes = 8u << 20;

  struct Subscriber {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    bool closed = false;
  };
  // Null past kMaxSubscribers open streams, or once closed.
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  void publish(const std::string& data);
  // Ends every stream, and refuses new ones from then on.
  void close_all();

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;
};

class HeadlessShell : public Shell, public bridge::Host {
 public:
  explicit HeadlessShell(asio::io_context& io) : io_(io) {}

  void emit_event(std::string_view event, const nlohmann::ordered_json& payload) override;
  void send_channel(std::uint64_t channel, const nlohmann::ordered_json& message) override;
  std::optional<std::filesystem::path> pick_folder(const DialogOptions& opts) override;
  std::optional<std::filesystem::path> save_file(const DialogOptions& opts) override;
  void open_url(std::string_view url) override;
  void open_path(const std::filesystem::path& path) override;
  void run_on_main(std::function<void()> f) override;
  bool has_main_window() const override { return true; }

  std::optional<nlohmann::json> window_command(std::string_view) override { return std::nullopt; }
  std::optional<std::string> open_address(const std::string& url) override;

  EventHub& events() { return hub_; }

 private:
  asio::io_context& io_;
  EventHub hub_;
};

}  // namespace cv::headless

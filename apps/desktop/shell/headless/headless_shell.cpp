/*
 * Turns each event or channel message into one JSON text and queues a copy for every open
 * subscriber, whose own stream thread drains it. The hub's mutex guards the list and each
 * subscriber's mutex guards its queue; where both are held, the hub's is taken first. Shell
 * requests that would need a desktop are answered from the environment, logged or posted to the
 * event loop.
 */
#include "shell/headless/headless_shell.hpp"

#include <cstdlib>

#include <asio/post.hpp>

#include "logging/logging.hpp"
#include "platform/paths.hpp"

namespace cv::headless {

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  // Checked under the lock that close_all takes, so no stream can join after the closing pass has
  // gone over the list.
  if (closed_ || subscribers_.size() >= kMaxSubscribers) return nullptr;
  subscribers_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mutex_);
  subscribers_.remove(s);
}

void EventHub::publish(const std::string& data) {
  std::lock_guard lock(mutex_);
  for (auto& s : subscribers_) {
    {
      std::lock_guard sl(s->mutex);
      if (s->closed) continue;
      // An empty queue takes a message of any size: a 9 MiB message is queued, and the next one
      // closes the subscriber if the first is still waiting.
      if (!s->queue.empty() && s->queued_bytes + data.size() > kMaxQueuedBytes) {
        s->closed = true;
        s->queue.clear();
        s->queued_bytes = 0;
      } else {
        s->queue.push_back(data);
        s->queued_bytes += data.size();
      }
    }
    s->ready.notify_all();
  }
}

void EventHub::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& s : subscribers_) {
    {
      std::lock_guard sl(s->mutex);
      s->closed = true;
    }
    s->ready.notify_all();
  }
}

void HeadlessShell::emit_event(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json m = {{"event", std::string(event)}, {"payload", payload}};
  hub_.publish(m.dump());
}

void HeadlessShell::send_channel(std::uint64_t channel, const nlohmann::ordered_json& message) {
  nlohmann::ordered_json m = {{"channel", channel}, {"message", message}};
  hub_.publish(m.dump());
}

namespace {
std::optional<std::filesystem::path> dialog_answer() {
  const char* p = std::getenv("CORVELLA_TEST_DIALOG_PATH");
  if (!p || !*p) return std::nullopt;  // no answer configured: the user cancelled
  return std::filesystem::path(p);
}
}  // namespace

std::optional<std::filesystem::path> HeadlessShell::pick_folder(const DialogOptions&) {
  return io_.stopped() ? std::nullopt : dialog_answer();
}
std::optional<std::filesystem::path> HeadlessShell::save_file(const DialogOptions&) {
  return io_.stopped() ? std::nullopt : dialog_answer();
}

void HeadlessShell::open_url(std::string_view url) {
  LOG_INFO("corvella", "Shell open requested (not run headless): {}", url);
}

void HeadlessShell::open_path(const std::filesystem::path& path) {
  LOG_INFO("corvella", "Shell open requested (not run headless): {}", paths::debug_text(path));
}

std::optional<std::string> HeadlessShell::open_address(const std::string& url) {
  open_url(url);
  return std::nullopt;
}

void HeadlessShell::run_on_main(std::function<void()> f) {
  // Once the loop has stopped, f is dropped without being run; before that it is queued, never run
  // inside this call.
  if (!io_.stopped()) asio::post(io_, std::move(f));
}

}  // namespace cv::headless

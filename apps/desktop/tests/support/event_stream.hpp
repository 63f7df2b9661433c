#pragma once
// The program's event stream (GET /events) read on a thread of its own for one test, as the page
// reads it. The stream ends when the program does, or when this object goes.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/headless_process.hpp"

namespace cv::testing {

class EventStream {
 public:
  explicit EventStream(const HeadlessProcess& app) : client_(app.client()) {
    thread_ = std::thread([this] {
      client_.Get(
          "/events",
          [this](const httplib::Response&) {
            subscribed_ = true;
            return true;
          },
          [this](const char* data, std::size_t n) {
            std::lock_guard lock(mutex_);
            text_.append(data, n);
            return !stopping_.load();
          });
      ended_ = true;
    });
    // Subscribed once the stream's head has come: events sent before would be missed.
    for (int i = 0; i < 3000 && !subscribed_ && !ended_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bool subscribed() const { return subscribed_; }
  ~EventStream() {
    stopping_ = true;
    // stop() cuts the request only once it is under way.
    while (!ended_) {
      client_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The stream as it has come so far.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

  // The payloads of the events of this name that have come so far.
  std::vector<nlohmann::json> payloads(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (std::size_t at = 0; (at = text_.find("data: ", at)) != std::string::npos;) {
      const std::size_t end = text_.find('\n', at);
      if (end == std::string::npos) break;  // the rest of it is still on its way
      auto m = nlohmann::json::parse(text_.substr(at + 6, end - at - 6), nullptr, false);
      at = end;
      if (m.is_object() && m.value("event", "") == event) out.push_back(m["payload"]);
    }
    return out;
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace cv::testing

#pragma once
// A loopback chat-completion peer: records every request and answers from a script.
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/held_answer.hpp"
#include "support/loopback_server.hpp"

namespace cv::testing {

struct ChatAnswer {
  int status = 200;
  std::string body;
  // Held until the server ends, so that only the client's time-out ends the request.
  bool held_head = false;   // no head
  bool stall_body = false;  // the head, then a part of the body
};

struct ChatRequest {
  std::string authorization;
  std::string content_type;
  std::string user_agent;
  bool has_user_agent = false;
  std::string body;
};

// The body of a 2xx reply whose first choice holds `content`.
inline std::string chat_reply(const std::string& content, std::optional<int> tokens = 42) {
  nlohmann::json j = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
  if (tokens) j["usage"] = {{"total_tokens", *tokens}};
  return j.dump();
}

class FakeChatServer {
 public:
  FakeChatServer() {
    srv_.server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      ChatAnswer a;
      {
        std::lock_guard lock(mu_);
        ChatRequest r{req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                      req.get_header_value("User-Agent"), req.has_header("User-Agent"), req.body};
        requests_.push_back(std::move(r));
        if (!script_.empty()) {
          a = script_.front();
          script_.pop_front();
        } else {
          a = {500, "script exhausted"};
        }
      }
      if (a.held_head) held_.wait();
      res.status = a.status;
      if (a.stall_body) {
        res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
          sink.write("{\"choices\":", 11);
          held_.wait();
          sink.done();
          return true;
        });
        return;
      }
      res.set_content(a.body, "application/json");
    });
    srv_.start();
  }
  // The server stops once the held answers have gone.
  ~FakeChatServer() { held_.release(); }
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  void push(ChatAnswer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }
  std::vector<ChatRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string base() const { return srv_.url(""); }

 private:
  std::mutex mu_;
  std::deque<ChatAnswer> script_;
  std::vector<ChatRequest> requests_;
  HeldAnswer held_;
  LoopbackServer srv_;
};

}  // namespace cv::testing

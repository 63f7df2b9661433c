#pragma once
// The DeepSeek chat-completion provider: one request per attempt, at most three attempts.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ai/providers/provider.hpp"

namespace cv::http { class Client; }

namespace cv::ai {

// Waits between attempts; tests pass one that records the waits instead of sleeping. The real one
// is cut short by quitting, and the run then ends with the error rt::kQuitting.
using Sleeper = std::function<void(std::chrono::seconds)>;

class DeepSeekProvider : public AIProvider {
 public:
  // The configured base (api_base_url), a 30 s time-out per attempt, real waits.
  explicit DeepSeekProvider(std::string api_key);
  // For tests: another base, time-out and sleeper.
  DeepSeekProvider(std::string api_key, std::string base, std::chrono::milliseconds timeout,
                   Sleeper sleeper);

  AIResult run_task(AITask task, std::string_view content,
                    const std::optional<AIOptions>& options) override;

  const std::string& base_url() const { return base_url_; }

 private:
  struct Reply {
    std::string content;
    std::uint32_t tokens = 0;
  };
  Reply attempt(const std::string& body) const;
  std::string scrub(std::string text) const;

  std::string api_key_;
  std::string base_url_;  // base + "/v1"
  std::shared_ptr<http::Client> client_;
  Sleeper sleep_;
};

// The request body: compact, `temperature` and `max_tokens` only when given.
std::string deepseek_request_body(const std::string& model, const std::string& prompt,
                                  const std::optional<float>& temperature,
                                  const std::optional<std::uint32_t>& max_tokens);

}  // namespace cv::ai

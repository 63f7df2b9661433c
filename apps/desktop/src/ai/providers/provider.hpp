#pragma once
// The chat-completion provider interface and its factory.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai.hpp"

namespace cv::ai {

class AIProvider {
 public:
  virtual ~AIProvider() = default;
  // Answers the complete result or throws cv::Error with the text the page shows.
  virtual AIResult run_task(AITask task, std::string_view content,
                            const std::optional<AIOptions>& options) = 0;
};

// The service's API base (scheme and host): CORVELLA_AI_BASE_URL when set and non-empty, so a
// compatible service (or a test peer) can stand in, else the public HTTPS address.
std::string api_base_url();

// "deepseek" only (byte for byte); throws cv::Error with the unsupported-provider texts.
std::unique_ptr<AIProvider> create_provider(std::string_view provider, std::string_view api_key);

// Scoring of an answer: the weighted dimension scores plus the capped metrics bonus, kept
// within 0..10, in single precision.
float composite_score(const DimensionScores& d, const ContentMetrics& m);
std::string_view reading_value_label(float composite);

}  // namespace cv::ai

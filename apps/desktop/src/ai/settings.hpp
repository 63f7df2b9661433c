#pragma once
// The AI settings: seven rows of category "ai" in the settings table, the API key protected.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace cv::ai {

struct AISettings {
  bool enabled = false;
  std::string provider = "deepseek";
  std::string api_key;  // in clear
  std::string model = "deepseek-v4-flash";
  bool enable_reasoning = false;
  bool auto_summarize = false;
  std::uint32_t min_content_length = 500;
};

// Reads the rows with their defaults under the database lock. Throws cv::Error.
AISettings load_ai_settings(const std::shared_ptr<Db>& db);

// Key to stored text: "" for the empty key, else Base64 of the protected bytes.
std::string wrap_api_key(std::string_view key);
// Stored text (non-empty) to key; also reads the older marker form. Throws cv::Error.
std::string unwrap_api_key(std::string_view stored);

// The 18-byte marker of the older stored form (read only, never written).
inline constexpr std::string_view kLegacyKeyMarker = "corvella-ai-key-v0";

}  // namespace cv::ai

#pragma once
// One AI run: settings, cache lookup, provider, metrics, store.
#include <string>
#include <string_view>

#include "ai/ai.hpp"
#include "app/app_state.hpp"

namespace cv::ai {

// The first 16 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string content_hash(std::string_view content);

// Throws cv::Error with the text the page shows.
AIResult run_ai(AppState& state, const RunAIParams& params);

}  // namespace cv::ai

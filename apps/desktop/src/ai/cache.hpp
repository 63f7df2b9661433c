#pragma once
// The AI result cache: one `ai_cache` row per "task:model:hash" key, live for a time to live.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ai/ai.hpp"
#include "app/app_state.hpp"

namespace cv::ai {

struct AICache {
  std::shared_ptr<Db> db;
  std::int64_t ttl_seconds = 86400;
};

// A live row's result with `cached` set, or nullopt (no row, or expired; an expired row stays).
// Throws cv::Error with the lookup's texts.
std::optional<AIResult> get_cached_result(const AICache& cache, std::string_view key);
// Stores the result under the key with the current UTC time. Throws cv::Error.
void cache_result(const AICache& cache, std::string_view key, const AIResult& result);

}  // namespace cv::ai

/*
 * Runs one AI task from start to end and offers it to the page as a command. The settings are
 * checked before the cache is asked, so a run with AI disabled or without a key is refused even if
 * a stored result exists. On a miss the provider does the work, the metrics are filled in and the
 * result is stored under the key that the lookup used.
 */
#include "ai/engine.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "ai/cache.hpp"
#include "ai/content_analysis.hpp"
#include "ai/providers/provider.hpp"
#include "ai/settings.hpp"
#include "app/commands.hpp"
#include "formats/error.hpp"
#include "logging/logging.hpp"

namespace cv::ai {
namespace {
constexpr const char* kTarget = "corvella::ai::engine";
}

std::string content_hash(std::string_view content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  std::string hex;
  // Eight bytes at two digits each give the 16 digits; without the zero padding a byte such as
  // 0x0a would shorten the hash.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

AIResult run_ai(AppState& state, const RunAIParams& params) {
  AICache cache{state.db, 86400};
  AISettings settings = load_ai_settings(state.db);
  if (!settings.enabled) throw Error("AI features are disabled. Please enable AI in settings.");
  if (settings.api_key.empty())
    throw Error("AI API key is not configured. Please add your API key in settings.");

  const std::string key =
      fmt::format("{}:{}:{}", cache_name(params.task), settings.model, content_hash(params.content));
  // A hit returns before any provider is created, so it sends no request.
  if (auto hit = get_cached_result(cache, key)) {
    LOG_INFO(kTarget, "Cache hit for AI task: {}", variant_name(params.task));
    return *hit;
  }

  auto provider = create_provider(settings.provider, settings.api_key);
  std::optional<AIOptions> options = params.options;
  if (!options) options = AIOptions{settings.model, std::nullopt, std::nullopt};
  LOG_INFO(kTarget, "Cache miss for AI task: {}, calling {} provider with model={}",
           variant_name(params.task), settings.provider, settings.model);

  AIResult result = provider->run_task(params.task, params.content, options);
  // Set here for whichever provider answered, and before the store, so that the cached copy holds
  // the metrics too.
  result.content_metrics = analyze_content(params.content);
  cache_result(cache, key, result);
  LOG_INFO(kTarget, "AI task completed: {}, tokens used: {}", variant_name(params.task), result.tokens_used);
  return result;
}

}  // namespace cv::ai

CV_COMMAND(run_ai) {
  auto params = ctx.args.required<cv::ai::RunAIParams>("params");
  return cv::ai::to_json(cv::ai::run_ai(ctx.state, params));
}
